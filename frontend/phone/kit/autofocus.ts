// Focuses an element one frame after it mounts, once per element.
const done = new WeakSet<Element>();

export function focusSoon(el: HTMLElement): void {
  if (done.has(el)) return;
  done.add(el);
  requestAnimationFrame(() => {
    if (el.isConnected) el.focus();
  });
}
