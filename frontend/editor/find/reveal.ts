// Bringing the active match into the part of its scroll area that nothing
// covers: a scroll area's sticky header, find bar or bottom bar draws over
// the page's own edges, so the browser's "nearest" can leave a match under
// one of them. Bars that stick to an edge say so with `data-sticks` ("top"
// or "bottom").

export interface Span {
  top: number;
  bottom: number;
}

// Space kept between a revealed match and a bar.
export const REVEAL_MARGIN = 8;

/**
 * How far to scroll (positive: down) so that `match` lies inside the open
 * `band` with a margin: nothing when it does already, else its middle goes
 * to the band's middle; a match taller than the band goes to its top.
 */
export function revealDelta(match: Span, band: Span, margin = REVEAL_MARGIN): number {
  if (match.top >= band.top + margin && match.bottom <= band.bottom - margin) return 0;
  if (match.bottom - match.top > band.bottom - band.top - 2 * margin) return match.top - band.top - margin;
  return Math.round((match.top + match.bottom) / 2 - (band.top + band.bottom) / 2);
}

/**
 * The open band of a scroll area: its box less the bars stuck to its top
 * and bottom edges that overlap `column` horizontally.
 */
export function openBand(area: Span, bars: readonly { edge: string; top: number; bottom: number; left: number; right: number }[], column: { left: number; right: number }): Span {
  let top = area.top;
  let bottom = area.bottom;
  for (const b of bars) {
    if (b.right <= column.left || b.left >= column.right || b.bottom <= b.top) continue;
    if (b.edge === 'top' && b.top < area.bottom) top = Math.max(top, Math.min(b.bottom, area.bottom));
    else if (b.edge === 'bottom' && b.bottom > area.top) bottom = Math.min(bottom, Math.max(b.top, area.top));
  }
  return { top, bottom: Math.max(top, bottom) };
}

function scrollArea(el: Element): HTMLElement {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if ((y === 'auto' || y === 'scroll') && p.scrollHeight > p.clientHeight) return p;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

/** Scrolls `el`'s scroll area so that `el` shows clear of the area's bars. */
export function revealElement(el: Element): void {
  const area = scrollArea(el);
  const whole = area === document.scrollingElement || area === document.documentElement;
  const box = whole ? { top: 0, bottom: window.innerHeight } : area.getBoundingClientRect();
  const bars = [...(whole ? document : area).querySelectorAll<HTMLElement>('[data-sticks]')].map((b) => {
    const r = b.getBoundingClientRect();
    return { edge: b.dataset.sticks ?? '', top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  });
  const m = el.getBoundingClientRect();
  const delta = revealDelta(m, openBand({ top: box.top, bottom: box.bottom }, bars, { left: m.left, right: m.right }));
  if (delta !== 0) area.scrollBy({ top: delta, behavior: 'instant' as ScrollBehavior });
}
