// Puts a floating menu element at the caret's rectangle, inside the app's
// height and safe-area insets (the geometry is placement.ts's).
import { placeCaretMenu } from './placement';

function cssPx(name: string, fallback: number): number {
  const v = parseFloat(getComputedStyle(document.documentElement).getPropertyValue(name));
  return Number.isFinite(v) ? v : fallback;
}

// The window's title bar, which the page draws itself, is no place for a
// menu: the band a menu may use starts under it.
function chromeTop(): number {
  const bar = document.querySelector('.titlebar');
  return bar ? Math.max(0, bar.getBoundingClientRect().bottom) : 0;
}

// A menu element floating over the page as a list box, added to the body.
// It scrolls when long, so it takes focus for the keys that scroll it.
export function mountCaretMenu(el: HTMLElement, className: string, label: string): void {
  el.className = className;
  el.setAttribute('role', 'listbox');
  el.setAttribute('aria-label', label);
  el.tabIndex = 0;
  el.style.position = 'fixed';
  el.style.zIndex = '200';
  el.style.overflowY = 'auto';
  document.body.append(el);
}

type Placer = typeof placeCaretMenu;

// `place` is the rule: the shell's caret-menu rule unless a menu has its own.
export function placeMenuAtCaret(el: HTMLElement, rect: DOMRect | null | undefined, place: Placer = placeCaretMenu): void {
  if (!rect) return;
  // Measured unconstrained and unseen, then placed.
  el.style.visibility = 'hidden';
  el.style.top = '0px';
  el.style.left = '0px';
  el.style.maxHeight = '';
  const { width, height } = el.getBoundingClientRect();
  const at = place(
    { top: rect.top, bottom: rect.bottom, left: rect.left, right: rect.right },
    { width, height },
    { width: window.innerWidth, height: cssPx('--app-height', window.innerHeight) },
    { top: Math.max(cssPx('--safe-top', 0), chromeTop()), bottom: cssPx('--safe-bottom', 0) },
  );
  el.style.top = `${at.top}px`;
  el.style.left = `${at.left}px`;
  el.style.maxHeight = `${at.maxHeight}px`;
  el.style.visibility = '';
}
