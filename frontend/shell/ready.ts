// Tells the shell, once per load, that the first screen (the journal's page,
// or the lock screen of an encrypted one) is painted and takes
// input: after the frame that shows it (a task queued from the frame's
// callback runs once that frame is out).
import { dropEarlyAnswers } from './early';
import { host } from './host';

// When the bundle ran, from the start of the navigation: what came before
// is the shell's start and the script's load; after, the page's own work.
const evaluated = typeof performance !== 'undefined' ? performance.now() : 0;
let told = false;
// Work kept off the first screen's way (the panels fetched on first use),
// run once it is out.
let after: (() => void)[] | null = [];

export function afterFirstScreen(run: () => void): void {
  if (after) after.push(run);
  else run();
}

function runAfter(): void {
  const waiting = after ?? [];
  after = null;
  for (const run of waiting) run();
}

export function firstScreenShown(): void {
  if (told) return;
  // Without frames there is nothing to tell, and nothing to wait for.
  if (typeof requestAnimationFrame !== 'function') return runAfter();
  told = true;
  requestAnimationFrame(() =>
    setTimeout(() => {
      dropEarlyAnswers();
      const shown = Math.round(performance.now());
      void host()?.app.ready?.({ scriptMs: Math.round(evaluated), shownMs: shown }).catch(() => {});
      runAfter();
    }, 0),
  );
}
