// Test helpers: a window with a fake page bridge, for modules that reach
// the native side or fire window events.
import { resetCallBinding } from './call';

export interface FakeBridge {
  calls: { cmd: string; args: unknown; hadArgs: boolean }[];
  answers: Map<string, (args: unknown) => unknown>;
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
}

export function installFakeWindow(): { bridge: FakeBridge; events: string[]; window: EventTarget & Record<string, unknown> } {
  const w = new EventTarget() as EventTarget & Record<string, unknown>;
  const events: string[] = [];
  const dispatch = w.dispatchEvent.bind(w);
  w.dispatchEvent = (e: Event) => {
    events.push(e.type);
    return dispatch(e);
  };
  const bridge: FakeBridge = {
    calls: [],
    answers: new Map(),
    invoke(cmd, args) {
      bridge.calls.push({ cmd, args, hadArgs: arguments.length > 1 });
      const answer = bridge.answers.get(cmd);
      try {
        return Promise.resolve(answer ? answer(args) : null);
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  w.__QUORVEL__ = {
    invoke: bridge.invoke,
    event: { listen: async () => () => {}, unlisten: () => {} },
    window: {},
  };
  (globalThis as Record<string, unknown>).window = w;
  resetCallBinding();
  return { bridge, events, window: w };
}

// A failure as the bridge rejects with one that carries a code: an Error
// whose message and String() are the text, with the code beside it.
export function codedFailure(text: string, code: string): Error & { code: string } {
  const e = new Error(text) as Error & { code: string };
  e.name = 'CommandError';
  e.code = code;
  e.toString = () => text;
  return e;
}
