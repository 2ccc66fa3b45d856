// In-page events between screens: plain window events, prefixed `quorvel:`.

export const EV = {
  trailMutated: 'quorvel:trail-mutated',
  lockSettings: 'quorvel:lock-settings',
  navPrev: 'quorvel:nav-prev',
  navNext: 'quorvel:nav-next',
  navCreate: 'quorvel:nav-create',
  openPages: 'quorvel:open-pages',
  toggleSettings: 'quorvel:toggle-settings',
  syncJoined: 'quorvel:sync-joined',
  unlocked: 'quorvel:unlocked',
} as const;

export interface LockSettingsDetail {
  encrypted?: boolean;
  timeoutMin?: number;
}

export function fire(name: string, detail?: unknown): void {
  try {
    window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
  } catch {
    // nobody is listening outside a window
  }
}

export function fireTrailMutated(): void {
  fire(EV.trailMutated);
}

export function announceLockSettings(detail: LockSettingsDetail): void {
  fire(EV.lockSettings, detail);
}

export function onWindow(name: string, handler: (e: Event) => void): () => void {
  window.addEventListener(name, handler);
  return () => window.removeEventListener(name, handler);
}
