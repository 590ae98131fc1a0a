import { useBannerStore } from './banner';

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
    >
      <span className="banner-message">{banner.message}</span>
      <button type="button" className="banner-dismiss" onClick={dismiss} aria-label="Dismiss">
        ×
      </button>
    </div>
  );
}
