// The idle lock rule: only an encrypted, unlocked journal with a timeout
// locks, and only after strictly more than the timeout without activity.

export const IDLE_CHECK_MS = 30_000;

export function shouldIdleLock(encrypted: boolean, locked: boolean, timeoutMin: number, idleMs: number): boolean {
  if (!encrypted || locked || !(timeoutMin > 0)) return false;
  return idleMs > timeoutMin * 60_000;
}
