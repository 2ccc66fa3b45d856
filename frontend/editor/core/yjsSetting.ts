// The labs setting `enable_yjs`, read once per front-end run. Anything but
// "false" and "0" is on, and so is a failed read; the labs switch updates
// the cached value when it stores a new one.
import { get_setting } from '../../shell/commands';

let cached: Promise<boolean> | null = null;

export function readYjsFlag(v: unknown): boolean {
  return !(v === 'false' || v === '0');
}

export function yjsEnabled(read: (key: string) => Promise<unknown> = get_setting): Promise<boolean> {
  if (!cached) cached = read('enable_yjs').then(readYjsFlag, () => true);
  return cached;
}

export function setYjsEnabledCache(on: boolean): void {
  cached = Promise.resolve(on);
}

// Tests start each case from an unread setting.
export function forgetYjsSetting(): void {
  cached = null;
}
