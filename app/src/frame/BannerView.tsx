import { useEffect, useRef, type RefObject } from 'react';
import { useBannerStore, holdBanner } from './banner';

// Room kept around a focused control for its focus ring.
const FOCUS_RING_PX = 4;

// Scrolls the focused control out from under the banner, once the browser
// has scrolled it into view itself.
function useFocusKeptClearOf(banner: RefObject<HTMLDivElement | null>, shown: unknown) {
  useEffect(() => {
    if (!shown) return;
    let frame = 0;
    const uncover = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const cover = banner.current?.getBoundingClientRect();
        const focused = document.activeElement;
        if (!cover || !(focused instanceof HTMLElement) || focused === document.body) return;
        if (banner.current?.contains(focused)) return;
        const box = focused.getBoundingClientRect();
        const across = box.left - FOCUS_RING_PX < cover.right && box.right + FOCUS_RING_PX > cover.left;
        const under = box.bottom + FOCUS_RING_PX - cover.top;
        if (across && under > 0 && box.top - FOCUS_RING_PX < cover.bottom) window.scrollBy(0, Math.ceil(under));
      });
    };
    uncover();
    document.addEventListener('focusin', uncover);
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener('focusin', uncover);
    };
  }, [banner, shown]);
}

// After the page in the document, as it is drawn: at the bottom of the page
// column, kept in view at the window's bottom while the page scrolls; it
// never covers the rail, and never the control with the focus.
export function BannerView() {
  const banner = useBannerStore((state) => state.banner);
  const dismiss = useBannerStore((state) => state.dismiss);
  const box = useRef<HTMLDivElement>(null);
  // Where the focus was before it came into the banner: "Dismiss" hands it
  // back there (or to the page's heading once that is gone), since the
  // browser would drop it on the document and the next Tab would start over.
  const cameFrom = useRef<HTMLElement | null>(null);
  useFocusKeptClearOf(box, banner);
  if (!banner) return null;
  const close = () => {
    if (box.current?.contains(document.activeElement)) {
      const back = cameFrom.current;
      back?.focus();
      if (document.activeElement !== back) box.current.closest('main')?.querySelector<HTMLElement>('h1')?.focus();
    }
    dismiss();
  };
  return (
    <div
      ref={box}
      className={`banner banner-${banner.tone}`}
      role={banner.tone === 'error' ? 'alert' : 'status'}
      data-testid="banner"
      data-tone={banner.tone}
      onPointerEnter={() => holdBanner(true)}
      onPointerLeave={() => holdBanner(false)}
      onFocus={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) {
          cameFrom.current = event.relatedTarget instanceof HTMLElement ? event.relatedTarget : null;
        }
        holdBanner(true);
      }}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) holdBanner(false);
      }}
    >
      <span className="banner-message">{banner.message}</span>
      <button
        type="button"
        className="banner-dismiss"
        onClick={close}
        aria-label="Dismiss"
      >
        ×
      </button>
    </div>
  );
}
