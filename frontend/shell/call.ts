// The page's only way to the native side. The bridge's invoke is bound on
// the first call and kept; its promise is handed back unchanged, so callers
// see the command's answer or its failure: one error string, or, when the
// failure has a code, an Error whose message and String() are that string
// and whose `code` names it.
import type { FailureCode } from './commands.gen';
import { earlyAnswers } from './early';
import { host } from './host';

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
let bound: Invoke | null = null;

export const NO_BRIDGE = 'the desktop bridge is not here';

export function callCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const held = earlyAnswers().take(name, args);
  if (held) return Promise.resolve(held.value as T);
  if (!bound) {
    const bridge = host();
    if (!bridge) return Promise.reject(NO_BRIDGE);
    bound = bridge.invoke.bind(bridge);
  }
  return (args === undefined ? bound(name) : bound(name, args)) as Promise<T>;
}

// Tests swap the bridge between cases.
export function resetCallBinding(): void {
  bound = null;
}

// The code a command's failure carries beside its text (one of the native
// side's codes, or a relay's refusal code); null when it has none. Its text
// stays String(e), for the user to read; the page decides by the code only.
export function failureCode(e: unknown): string | null {
  const code = typeof e === 'object' && e !== null ? (e as { code?: unknown }).code : undefined;
  return typeof code === 'string' && code !== '' ? code : null;
}

// The failure carries one of `codes`.
export function hasFailureCode(e: unknown, ...codes: readonly FailureCode[]): boolean {
  const code = failureCode(e);
  return code !== null && (codes as readonly string[]).includes(code);
}
