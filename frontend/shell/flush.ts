// Work that must reach the native side before the journal closes (the
// editor's pending save, queued edits). Holders register a flush; the idle
// lock runs them all and waits, at most the given time, before `lock`.

export type Flush = () => Promise<unknown> | unknown;
const flushes = new Set<Flush>();

export function registerFlush(flush: Flush): () => void {
  flushes.add(flush);
  return () => flushes.delete(flush);
}

// Runs every registered flush at once; settles when all settled or the
// time ran out, whichever is first. Failures are swallowed.
export async function runFlushes(timeoutMs = 5000, setTimer: typeof setTimeout = setTimeout): Promise<'done' | 'timeout'> {
  const all = Promise.allSettled(
    [...flushes].map(async (f) => {
      await f();
    }),
  ).then(() => 'done' as const);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<'timeout'>((resolve) => {
    timer = setTimer(() => resolve('timeout'), timeoutMs);
  });
  const result = await Promise.race([all, late]);
  clearTimeout(timer);
  return result;
}

// The native side's quit path calls this through the bridge before it exits.
export function installQuitFlush(): void {
  Object.defineProperty(window, '__quorvelFlush', {
    configurable: true,
    value: (timeoutMs?: number) => runFlushes(typeof timeoutMs === 'number' ? timeoutMs : 3000),
  });
}
