import { hasFailureCode } from '../../shell/call';

export const VERSION_TEXT = 'v0.8.3';
export const CHANNEL_TEXT = 'dev';

export const UI_SIZES = [
  { value: '0.875', label: 'small' },
  { value: '1', label: 'medium' },
  { value: '1.125', label: 'large' },
] as const;

export const LOCK_CHOICES = [
  { minutes: 0, label: 'never' },
  { minutes: 5, label: '5m' },
  { minutes: 15, label: '15m' },
  { minutes: 30, label: '30m' },
] as const;

export function lockLabel(minutes: number): string {
  return LOCK_CHOICES.find((c) => c.minutes === minutes)?.label ?? 'never';
}

// The panel offers three sizes; any other stored scale shows as medium.
export function uiSizeOf(stored: string | null): string | null {
  return UI_SIZES.some((s) => s.value === stored) ? stored : null;
}

export type Section = 'appearance' | 'writing' | 'data' | 'encryption' | 'sync' | 'labs' | 'danger' | 'about';

export const SECTIONS: { id: Section; blurb: string }[] = [
  { id: 'appearance', blurb: 'tone, type, scale.' },
  { id: 'writing', blurb: 'what reopens when you launch quorvel.' },
  { id: 'data', blurb: 'export pages or back up the database.' },
  { id: 'encryption', blurb: 'lock the app with a password.' },
  { id: 'sync', blurb: 'configure or pair this device with a relay.' },
  { id: 'labs', blurb: 'opt-in experiments. may move or vanish.' },
  { id: 'danger', blurb: 'permanent. read twice before clicking.' },
  { id: 'about', blurb: 'build info.' },
];

// What the backup row shows after a run: nothing on success or a cancel.
export function backupLine(error: unknown): string | null {
  if (hasFailureCode(error, 'cancelled')) return null;
  const text = error === undefined || error === null ? '' : String(error);
  return `backup failed — ${text}`;
}
