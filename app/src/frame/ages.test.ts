import { describe, expect, it } from 'vitest';
import { describeAge } from './ages';

describe('describeAge', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  it.each([
    ['2026-03-01T12:00:00Z', 'just now'],
    ['2026-03-01T11:59:31Z', 'just now'], // 29 s rounds to 0 minutes
    ['2026-03-01T11:59:20Z', '1 minute ago'],
    ['2026-03-01T11:55:00Z', '5 minutes ago'],
    ['2026-03-01T11:00:40Z', '59 minutes ago'],
    ['2026-03-01T11:00:00Z', '1 hour ago'],
    ['2026-03-01T09:20:00Z', '3 hours ago'],
    ['2026-03-01T12:10:00Z', 'just now'], // a clock ahead never reads as negative
    ['not a time', 'just now'],
  ])('%s -> %s', (at, words) => expect(describeAge(at, now)).toBe(words));
});
