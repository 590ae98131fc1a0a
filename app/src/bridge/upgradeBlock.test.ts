// The mandatory-upgrade block with the real update store and wrappers: what
// arrives after the service refused the client must not lift the block.
import { describe, expect, it } from 'vitest';
import { FakeDesktop } from '../../test/fakeDesktop';
import { FakeApi, json } from '../../test/fakeApi';
import { peekDesktopUpdateStatus, UPDATE_STATUS_EVENT } from '../desktopRuntime';
import { installDesktopFetchAccelerator } from './install';

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

describe('mandatory upgrade from the service', () => {
  it('stays in force when the update check and a pushed status say nothing of it', async () => {
    const idle = { state: 'idle', current_version: '1.0.0', mandatory_upgrade: false };
    new FakeDesktop()
      .on('desktop_auth_get_session', { token: 'tok', user_id: 'u1', expires_at_ms: Date.now() + 3600_000 })
      .on('desktop_get_update_status', idle)
      // The release check could not reach the release server.
      .on('desktop_check_for_updates', { ...idle, state: 'error', error_message: 'unreachable' })
      .install({ isDesktop: true, apiOrigin: 'https://api.example.test' });
    const api = new FakeApi().on('GET', '/api/v2/changes', json({ error: 'desktop_upgrade_required' }, 426)).install();
    try {
      installDesktopFetchAccelerator();
      expect((await fetch('/api/v2/changes?limit=200')).status).toBe(426);
      await settle();
      expect(peekDesktopUpdateStatus()).toMatchObject({ state: 'error', mandatory_upgrade: true });

      window.dispatchEvent(new CustomEvent(UPDATE_STATUS_EVENT, { detail: { ...idle, state: 'up_to_date' } }));
      expect(peekDesktopUpdateStatus()).toMatchObject({ state: 'up_to_date', mandatory_upgrade: true });

      const again = await fetch('/api/v2/changes?limit=200');
      expect(again.status).toBe(426);
      expect(again.headers.get('X-Desktop-Upgrade-Required')).toBe('1');
      expect(api.requestsTo('/api/v2/changes')).toHaveLength(1);
    } finally {
      api.uninstall();
    }
  });
});
