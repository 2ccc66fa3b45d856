// Save health, one per front end and shared by every editor: `failing`
// while a save is kept unsent, `attempts` counts the failures since the
// last time everything landed. The page views show the alert line from it.

export interface SaveHealth {
  failing: boolean;
  attempts: number;
}

type Listener = (h: SaveHealth) => void;

export class SaveHealthStore {
  private value: SaveHealth = { failing: false, attempts: 0 };
  private listeners = new Set<Listener>();

  get(): SaveHealth {
    return this.value;
  }

  // Svelte's store contract: the listener hears the current value at once.
  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    listener(this.value);
    return () => this.listeners.delete(listener);
  }

  recordFailure(): void {
    this.set({ failing: true, attempts: this.value.attempts + 1 });
  }

  // Marks failing without counting a new attempt (kept saves read back
  // after a reload).
  markFailing(): void {
    if (!this.value.failing) this.set({ failing: true, attempts: this.value.attempts });
  }

  clear(): void {
    if (this.value.failing || this.value.attempts !== 0) this.set({ failing: false, attempts: 0 });
  }

  private set(v: SaveHealth): void {
    this.value = v;
    for (const l of [...this.listeners]) l(v);
  }
}

export const SAVE_FAILING_TEXT = 'not saved yet — trying again. your writing is still here.';

export const saveHealth = new SaveHealthStore();
