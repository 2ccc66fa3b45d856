// Which screen the app root shows: a pure function of the root's fields,
// first match wins.
import type { StartupFailure } from './commands';

export type StartupStatus = 'locked' | 'failed' | null;
export type Screen = 'failure' | 'launch-lock' | 'none' | 'onboarding' | 'lock' | 'phone' | 'page' | 'memory';

export interface ScreenFields {
  startupFailure: StartupFailure | null;
  onboarded: boolean | null; // null: not read yet
  locked: boolean;
  phoneLayout: boolean;
  space: 'page' | 'memory';
}

export function startupStatus(failure: StartupFailure | null): StartupStatus {
  if (!failure) return null;
  return failure.needs_passphrase ? 'locked' : 'failed';
}

export function chooseScreen(f: ScreenFields): Screen {
  const status = startupStatus(f.startupFailure);
  if (status === 'failed') return 'failure';
  if (status === 'locked') return 'launch-lock';
  if (f.onboarded === null) return 'none';
  if (f.onboarded === false) return 'onboarding';
  if (f.locked) return 'lock';
  if (f.phoneLayout) return 'phone';
  return f.space === 'page' ? 'page' : 'memory';
}

// Launch actions wait in the native queue while the journal is behind a
// lock or failed to open; they are drained once it is open.
export function mayDrainActions(f: Pick<ScreenFields, 'startupFailure' | 'locked'>): boolean {
  return !f.locked && startupStatus(f.startupFailure) === null;
}
