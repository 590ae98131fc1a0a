// Settings card "Application updates": where the update stands, a check, an
// install when one is offered, and the automatic-download preference.
import { useEffect, useRef, useState } from 'react';
import {
  DESKTOP_FALLBACK_UPDATE_STATUS,
  isDesktopRuntime,
  peekDesktopUpdateStatus,
  subscribeDesktopUpdateStatus,
  type DesktopUpdateStatus,
} from '../desktopRuntime';
import type { DesktopRuntimeStatus } from '../bridge';
import { describeAge } from './ages';
import type { ShowBanner } from './banner';
import { Switch } from './Switch';

export function formatDesktopVersionLabel(version: string, build?: number | null): string {
  const bare = version.replace(/^[vV]/, '');
  return typeof build === 'number' && build > 0 ? `${bare} (${build})` : bare;
}

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

function clockTime(iso: string): string | null {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return null;
  return at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// The current time, moved on each minute, so an age shown stays true.
function useMinuteClock(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export function DesktopUpdatesCard({
  showBanner,
  isForceVisible = false,
}: {
  showBanner: ShowBanner;
  isForceVisible?: boolean;
}) {
  const visible = isDesktopRuntime() || isForceVisible;
  const [status, setStatus] = useState<DesktopUpdateStatus | null>(() => peekDesktopUpdateStatus());
  const [runtime, setRuntime] = useState<DesktopRuntimeStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [saving, setSaving] = useState(false);
  const installRunning = useRef(false);
  const now = useMinuteClock(visible);

  useEffect(() => {
    if (!visible) return;
    let live = true;
    const unsubscribe = subscribeDesktopUpdateStatus((next) => {
      if (live) setStatus(next);
    });
    // The loaded status is published, so it reaches the card through the
    // subscription, in the order statuses arrive: one pushed while the
    // runtime status still loads is not overwritten by an older answer.
    import('../bridge')
      .then((bridge) => Promise.all([bridge.getDesktopStatus(), bridge.getDesktopUpdateStatus()]))
      .then(([nextRuntime]) => {
        if (live) setRuntime(nextRuntime);
      })
      .catch((error: unknown) => {
        if (live) showBanner(messageOf(error, 'Failed to load desktop update status'), 'error');
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
      unsubscribe();
    };
  }, [visible, showBanner]);

  if (!visible) return null;

  if (loading) {
    return (
      <section className="card desktop-updates-card" aria-busy="true" aria-label="Application updates">
        <div className="placeholder-pulse" data-testid="desktop-updates-loading" />
      </section>
    );
  }

  const shown = status ?? DESKTOP_FALLBACK_UPDATE_STATUS;
  const ready = shown.state === 'ready';
  const offered = ready || shown.state === 'available';
  const auto = shown.preferences?.auto_download ?? true;
  const channel = shown.preferences?.channel || 'stable';
  const versionLabel = formatDesktopVersionLabel(
    shown.current_version || runtime?.version || '1.0.0',
    shown.current_build ?? runtime?.build_number,
  );

  let explanation: string;
  if (ready) explanation = 'Restart to update, or it installs when you quit.';
  else if (shown.state === 'available') explanation = 'Restart to download and install it.';
  else if (auto) explanation = 'Downloads updates in the background and installs them when you quit.';
  else explanation = 'Checks for updates in the background. An update downloads when you restart to install it.';

  let lastChecked: string | null = null;
  if (!shown.error_message && shown.last_checked_at) {
    if (shown.state === 'up_to_date') {
      const product = runtime?.product_name || 'Corvenly';
      lastChecked = `${product} ${versionLabel} is the latest version · Checked ${describeAge(shown.last_checked_at, now)}`;
    } else {
      const time = clockTime(shown.last_checked_at);
      lastChecked = time ? `Last checked ${time}` : null;
    }
  }

  const install = async () => {
    if (installRunning.current) return;
    installRunning.current = true;
    setInstalling(true);
    try {
      const bridge = await import('../bridge');
      const next = await bridge.installDesktopUpdateAndRestart();
      if (next) setStatus(next);
    } finally {
      installRunning.current = false;
      setInstalling(false);
    }
  };

  const check = async () => {
    if (checking) return;
    setChecking(true);
    try {
      const bridge = await import('../bridge');
      const next = await bridge.checkDesktopUpdates();
      setStatus(next);
      if (next.state === 'error' && next.error_message) showBanner(next.error_message, 'error');
    } finally {
      setChecking(false);
    }
  };

  const changeAuto = async (value: boolean) => {
    if (saving) return;
    setSaving(true);
    try {
      const bridge = await import('../bridge');
      const next = await bridge.setDesktopUpdatePreferences({ auto_download: value, channel });
      setStatus(next);
      showBanner('Desktop update preferences saved', 'success');
    } catch (error) {
      showBanner(messageOf(error, 'Failed to save update preferences'), 'error');
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="card desktop-updates-card" aria-labelledby="desktop-updates-title" data-testid="desktop-updates-card">
      <header className="card-header">
        <div>
          <h3 id="desktop-updates-title" className="card-title">
            Application updates
          </h3>
          <p className="muted card-lead">Keep the desktop app up to date.</p>
        </div>
        <span className="badge" data-testid="desktop-updates-version">
          {versionLabel} · {channel}
        </span>
      </header>
      <div className="card-body">
        <p className="card-heading">
          {ready ? 'A newer version is ready' : offered ? 'A newer version is available' : 'Signed automatic updates'}
          {ready ? <span className="chip">Update ready</span> : null}
          {shown.state === 'up_to_date' ? <span className="chip">Up to date</span> : null}
        </p>
        <p>{explanation}</p>
        {offered && shown.release_notes ? <p className="release-notes">{shown.release_notes}</p> : null}
        {shown.error_message ? (
          <p className="error-text">{shown.error_message}</p>
        ) : lastChecked ? (
          <p className="muted" data-testid="desktop-updates-checked">
            {lastChecked}
          </p>
        ) : null}
        <div className="card-actions">
          {offered ? (
            <button type="button" className="button" aria-disabled={installing || undefined} onClick={() => void install()}>
              Restart to update
            </button>
          ) : null}
          <button
            type="button"
            className="button button-secondary"
            aria-disabled={checking || undefined}
            onClick={() => void check()}
          >
            {checking ? 'Checking…' : 'Check for updates'}
          </button>
        </div>
        <Switch
          label="Automatically download updates in the background"
          checked={auto}
          busy={saving}
          onChange={(checked) => void changeAuto(checked)}
        />
      </div>
    </section>
  );
}
