// The elements inside a container that take keyboard focus, in order.
const SELECTOR = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(SELECTOR)].filter((el) => el.tabIndex >= 0);
}

// The first control inside a container that is drawn and takes keyboard focus.
export function firstFocusable(container: HTMLElement | null | undefined): HTMLElement | null {
  return container ? (focusables(container).find((el) => el.getClientRects().length > 0) ?? null) : null;
}

// Taken as an overlay opens: the control that had the focus. The returned
// function, called as it closes, gives the focus back to that control when
// the focus is inside the overlay or nowhere; a focus the user moved elsewhere stays.
export function focusReturner(): (overlay: HTMLElement | null | undefined) => void {
  const a = document.activeElement;
  const opener = a instanceof HTMLElement && a !== document.body ? a : null;
  return (overlay) => {
    const now = document.activeElement;
    if (opener?.isConnected && (!now || now === document.body || !!overlay?.contains(now))) opener.focus();
  };
}

// Whether this Tab key press moves the focus out of the container: on its
// last drawn control (first, with shift), or with none.
export function tabLeaves(container: HTMLElement | null | undefined, e: KeyboardEvent): boolean {
  if (e.key !== 'Tab' || !container) return false;
  const items = focusables(container).filter((el) => el.getClientRects().length > 0);
  if (items.length === 0) return true;
  return document.activeElement === (e.shiftKey ? items[0] : items[items.length - 1]);
}
