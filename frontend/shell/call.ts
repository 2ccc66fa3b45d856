// The page's only way to the native side. The bridge's invoke is bound on
// the first call and kept; its promise is handed back unchanged, so callers
// see the command's answer or its one error string.
import { host } from './host';

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
let bound: Invoke | null = null;

export const NO_BRIDGE = 'the desktop bridge is not here';

export function callCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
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
