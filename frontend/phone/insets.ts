// The hook a native host may call with the safe-area insets, installed by
// the app root whatever the layout. Without a host the style sheet's
// environment values stay.

export interface Insets {
  top?: unknown;
  bottom?: unknown;
  left?: unknown;
  right?: unknown;
}

export const INSETS_KEY = 'quorvel:native-insets';
const SIDES = ['top', 'bottom', 'left', 'right'] as const;

type StyleTarget = { style: { setProperty(name: string, value: string): void } };
type StorageLike = Pick<Storage, 'getItem' | 'setItem'>;
type HookWindow = Record<string, unknown>;

let current: Insets | null = null;
export const nativeInsets = () => current;

export function applyInsets(el: StyleTarget, insets: Insets): void {
  for (const side of SIDES) {
    const v = insets[side];
    if (typeof v === 'number' && Number.isFinite(v) && v >= 0) el.style.setProperty(`--safe-${side}`, `${Math.round(v)}px`);
  }
}

function stored(storage: StorageLike | null): Insets | null {
  try {
    const text = storage?.getItem(INSETS_KEY);
    if (!text) return null;
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' ? (v as Insets) : null;
  } catch {
    return null;
  }
}

export function installNativeInsets(win: HookWindow, el: StyleTarget, storage: StorageLike | null): () => void {
  const hook = (insets: Insets) => {
    if (!insets || typeof insets !== 'object') return;
    applyInsets(el, insets);
    current = { ...insets };
    try {
      storage?.setItem(INSETS_KEY, JSON.stringify(current));
    } catch {
      // the insets still apply for this page
    }
  };
  win.__nativeInsets = hook;
  const state = win.__nativeInsetsState;
  const initial = state && typeof state === 'object' ? (state as Insets) : stored(storage);
  if (initial) {
    applyInsets(el, initial);
    current = { ...initial };
  }
  return () => {
    if (win.__nativeInsets === hook) delete win.__nativeInsets;
  };
}
