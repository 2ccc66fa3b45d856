// A part of the page fetched the first time it is wanted, so the entry
// script never parses it. Until it arrives `current` is null and its place
// stays empty; a failed fetch is logged and may be asked for again.
import type { Component } from 'svelte';

// Any props: the caller's type parameter keeps them.
export class Lazy<C extends Component<any>> {
  current = $state<C | null>(null);
  #asked = false;
  readonly #load: () => Promise<{ default: C }>;
  readonly #failure: string;

  constructor(load: () => Promise<{ default: C }>, failure: string) {
    this.#load = load;
    this.#failure = failure;
  }

  fetch(): void {
    if (this.#asked) return;
    this.#asked = true;
    this.#load().then(
      (m) => (this.current = m.default),
      () => {
        this.#asked = false;
        console.error(this.#failure);
      },
    );
  }
}
