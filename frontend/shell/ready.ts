// Tells the shell, once per load, that the first screen (the journal's page,
// or the lock screen of an encrypted one) is painted and takes
// input: after the frame that shows it (a task queued from the frame's
// callback runs once that frame is out).
import { host } from './host';

// When the bundle ran, from the start of the navigation: what came before
// is the shell's start and the script's load; after, the page's own work.
const evaluated = typeof performance !== 'undefined' ? performance.now() : 0;
let told = false;

export function firstScreenShown(): void {
  if (told || typeof requestAnimationFrame !== 'function') return;
  told = true;
  requestAnimationFrame(() =>
    setTimeout(() => {
      const shown = Math.round(performance.now());
      void host()?.app.ready?.({ scriptMs: Math.round(evaluated), shownMs: shown }).catch(() => {});
    }, 0),
  );
}
