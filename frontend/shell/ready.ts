// Tells the shell, once per load, that the first screen (the journal's page,
// or the lock screen of an encrypted one) is painted and takes
// input: after the frame that shows it (a task queued from the frame's
// callback runs once that frame is out).
import { host } from './host';

let told = false;

export function firstScreenShown(): void {
  if (told) return;
  told = true;
  requestAnimationFrame(() =>
    setTimeout(() => {
      void host()?.app.ready?.().catch(() => {});
    }, 0),
  );
}
