import { hasFailureCode } from '../../shell/call';

// When a kept save is tried again: 2 s after the first failed round, then
// 5 s, 10 s, and every 30 s after that.
const DELAYS = [2000, 5000, 10000, 30000] as const;

export function retryDelayMs(round: number): number {
  if (round < 1) return DELAYS[0];
  return DELAYS[Math.min(round, DELAYS.length) - 1]!;
}

// The save's page no longer exists.
export function isGonePage(error: unknown): boolean {
  return hasFailureCode(error, 'page_not_found');
}

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
