// The on-screen keyboard tracker: estimates the keyboard from how far the
// viewport shrank below the tallest height seen, publishes it as style
// properties on the document and as a small store. Shared and counted.
import { isEditable } from './viewport';

export const KEYBOARD_OPEN_PX = 150;
export const BASELINE_HEAL_PX = 160;

export interface ViewportSample {
  visualHeight: number | null; // visualViewport.height
  visualScale: number | null;
  innerHeight: number;
  clientHeight: number;
}

export function effectiveHeight(s: ViewportSample): number {
  let h = s.visualHeight ?? s.innerHeight;
  if (typeof s.visualScale === 'number' && s.visualScale > 0) h *= s.visualScale;
  if (s.clientHeight > h && s.innerHeight <= s.clientHeight + 1) h = s.clientHeight;
  return h;
}

export function keyboardEstimate(
  previousBaseline: number,
  height: number,
  editableFocused: boolean,
): { baseline: number; keyboard: number; open: boolean } {
  let baseline = Math.max(previousBaseline, height);
  const gap = baseline - height;
  if (!editableFocused && gap > 0 && gap < BASELINE_HEAL_PX) baseline = height;
  const keyboard = baseline - height;
  return { baseline, keyboard, open: keyboard > KEYBOARD_OPEN_PX && editableFocused };
}

type Listener = (open: boolean) => void;
const listeners = new Set<Listener>();
let keyboardOpen = false;

export function subscribeKeyboard(listener: Listener): () => void {
  listeners.add(listener);
  listener(keyboardOpen);
  return () => listeners.delete(listener);
}

let users = 0;
let stopAll: (() => void) | null = null;
let resetRunning: (() => void) | null = null;

// Forgets the tallest height seen and measures again (the phone layout does
// this when it switches tabs); nothing when no tracker runs.
export function resetKeyboardBaseline(): void {
  resetRunning?.();
}

function start(): () => void {
  let baseline = 0;
  let timer: ReturnType<typeof setInterval> | null = null;
  const root = document.documentElement;
  const run = () => {
    const vv = window.visualViewport;
    const height = effectiveHeight({
      visualHeight: vv?.height ?? null,
      visualScale: vv?.scale ?? null,
      innerHeight: window.innerHeight,
      clientHeight: root.clientHeight,
    });
    const focused = isEditable(document.activeElement);
    const est = keyboardEstimate(baseline, height, focused);
    baseline = est.baseline;
    const scale = vv?.scale && vv.scale > 0 ? vv.scale : 1;
    const appHeight = Math.round(height);
    const offset = vv?.offsetTop ?? 0;
    root.style.setProperty('--kb-inset', `${est.open ? Math.round(est.keyboard / scale) : 0}px`);
    root.style.setProperty('--kb-overlay', `${est.open ? Math.max(0, Math.round(window.innerHeight - appHeight - offset)) : 0}px`);
    root.style.setProperty('--vv-offset-top', `${est.open && offset > 0 ? Math.round(offset) : 0}px`);
    root.style.setProperty('--app-height', `${appHeight}px`);
    if (est.open !== keyboardOpen) {
      keyboardOpen = est.open;
      for (const l of listeners) l(keyboardOpen);
    }
    if (est.open && !timer) timer = setInterval(run, 1000);
    if (!est.open && timer) {
      clearInterval(timer);
      timer = null;
    }
    if (!focused && window.scrollY !== 0) window.scrollTo(0, 0);
  };
  const later = () => setTimeout(run, 0);
  const reset = () => {
    baseline = 0;
    run();
  };
  const onVisible = () => {
    if (document.visibilityState === 'visible') reset();
  };
  const vv = window.visualViewport;
  vv?.addEventListener('resize', run);
  vv?.addEventListener('scroll', run);
  window.addEventListener('resize', run);
  window.addEventListener('pointerdown', run, true);
  document.addEventListener('focusin', later);
  document.addEventListener('focusout', later);
  window.addEventListener('orientationchange', reset);
  document.addEventListener('visibilitychange', onVisible);
  resetRunning = reset;
  run();
  return () => {
    if (resetRunning === reset) resetRunning = null;
    vv?.removeEventListener('resize', run);
    vv?.removeEventListener('scroll', run);
    window.removeEventListener('resize', run);
    window.removeEventListener('pointerdown', run, true);
    document.removeEventListener('focusin', later);
    document.removeEventListener('focusout', later);
    window.removeEventListener('orientationchange', reset);
    document.removeEventListener('visibilitychange', onVisible);
    if (timer) clearInterval(timer);
  };
}

export function startKeyboardTracker(): () => void {
  users += 1;
  if (users === 1) stopAll = start();
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    users -= 1;
    if (users === 0 && stopAll) {
      stopAll();
      stopAll = null;
    }
  };
}
