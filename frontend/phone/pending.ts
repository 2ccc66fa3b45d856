// Work the layout's screens still hold (a pin edit, a trail rename, the
// editor's save). The layout registers one flush in the root's list, so
// the idle lock waits for it, and runs it when it unmounts.
import { registerFlush } from '../shell/flush';

export type Saver = () => Promise<unknown> | unknown;

export class PendingWork {
  private savers = new Map<string, Saver>();

  // Answers the function that removes this saver again.
  hold(key: string, saver: Saver): () => void {
    this.savers.set(key, saver);
    return () => {
      if (this.savers.get(key) === saver) this.savers.delete(key);
    };
  }

  async flush(): Promise<void> {
    await Promise.allSettled([...this.savers.values()].map(async (s) => s()));
  }

  // Registers in the root's flush list; the returned stop unregisters and
  // saves what is still pending.
  attach(register: typeof registerFlush = registerFlush): () => Promise<void> {
    const off = register(() => this.flush());
    return async () => {
      off();
      await this.flush();
    };
  }
}
