import type { ShowBanner } from './banner';
import { DesktopFoldersCard } from './DesktopFoldersCard';
import { DesktopUpdatesCard } from './DesktopUpdatesCard';

export function SettingsPage({ showBanner }: { showBanner: ShowBanner }) {
  return (
    <div className="page settings-page" data-testid="settings-page">
      <h1 tabIndex={-1}>Settings</h1>
      <section className="settings-section" aria-labelledby="settings-preferences">
        <h2 id="settings-preferences">Preferences</h2>
        {/* preferences cards: DesktopUpdatesCard first */}
        <DesktopUpdatesCard showBanner={showBanner} />
      </section>
      <section className="settings-section" id="local-vault" aria-labelledby="settings-storage">
        <h2 id="settings-storage">Storage</h2>
        <DesktopFoldersCard showBanner={showBanner} />
      </section>
    </div>
  );
}
