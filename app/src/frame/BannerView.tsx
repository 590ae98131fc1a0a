import { useBannerStore, holdBanner } from './banner';

// Fixed to the window, so a banner is in view wherever the page is scrolled.
export function BannerView() {
  const banner = useBannerStore((state) => state.banner);
  const dismiss = useBannerStore((state) => state.dismiss);
  if (!banner) return null;
  return (
    <div
      className={`banner banner-${banner.tone}`}
      role={banner.tone === 'error' ? 'alert' : 'status'}
      data-testid="banner"
      data-tone={banner.tone}
      onPointerEnter={() => holdBanner(true)}
      onPointerLeave={() => holdBanner(false)}
      onFocus={() => holdBanner(true)}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) holdBanner(false);
      }}
    >
      <span className="banner-message">{banner.message}</span>
      <button
        type="button"
        className="banner-dismiss"
        onClick={dismiss}
        aria-label="Dismiss"
      >
        ×
      </button>
    </div>
  );
}
