// The "edit earlier pages" switch, shared by the settings panel and the
// page view: one value, read from the setting and re-read after a pull.
import { get_setting, set_setting } from './commands';

type Listener = (on: boolean) => void;
let value = false;
const listeners = new Set<Listener>();

export const parseEditEarlier = (v: unknown): boolean => v === 'true' || v === '1';

function set(on: boolean): void {
  value = on;
  for (const l of listeners) l(on);
}

export function subscribeEditEarlier(listener: Listener): () => void {
  listeners.add(listener);
  listener(value);
  return () => listeners.delete(listener);
}

export async function loadEditEarlier(): Promise<void> {
  try {
    set(parseEditEarlier(await get_setting('edit_earlier_pages')));
  } catch {
    // keeps what it had
  }
}

// Changes at once; flips back when the store refuses.
export async function setEditEarlier(on: boolean): Promise<void> {
  const before = value;
  set(on);
  try {
    await set_setting('edit_earlier_pages', on ? 'true' : 'false');
  } catch (e) {
    console.error('Failed to save edit earlier pages:', e);
    set(before);
  }
}
