// How long ago something happened, in the words the Settings cards use.

// The minutes since `isoTime`, rounded, never below 0; null when the time
// does not parse.
export function minutesSince(isoTime: string, nowMs: number = Date.now()): number | null {
  const at = Date.parse(isoTime);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.round((nowMs - at) / 60000));
}

export function describeAge(isoTime: string, nowMs: number = Date.now()): string {
  const minutes = minutesSince(isoTime, nowMs) ?? 0;
  if (minutes < 1) return 'just now';
  if (minutes < 60) return minutes === 1 ? '1 minute ago' : `${minutes} minutes ago`;
  const hours = Math.round(minutes / 60);
  return hours === 1 ? '1 hour ago' : `${hours} hours ago`;
}
