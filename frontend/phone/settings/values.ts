// The phone settings as plain rules: the rows of the list, the choices and
// which one is shown, the section texts, the export note and the lock forms'
// readiness.

export type SectionId = 'tone' | 'font' | 'size' | 'writing' | 'data' | 'labs' | 'about';
export type RowId = SectionId | 'lock' | 'sync';

export interface Choice {
  id: string;
  label: string;
}

export const TONES: readonly Choice[] = [
  { id: 'cream', label: 'cream' },
  { id: 'white', label: 'white' },
  { id: 'dark', label: 'dark' },
  { id: 'system', label: 'system' },
];
export const FONTS: readonly Choice[] = [
  { id: 'lora', label: 'lora' },
  { id: 'inter', label: 'inter' },
  { id: 'dm-mono', label: 'mono' },
  { id: 'system-serif', label: 'system' },
];
export const SIZES: readonly Choice[] = [
  { id: '14', label: 'small' },
  { id: '16', label: 'medium' },
  { id: '18', label: 'large' },
  { id: '20', label: 'larger' },
];

// A stored value that matches no choice shows as itself.
export function choiceLabel(choices: readonly Choice[], id: string): string {
  return choices.find((c) => c.id === id)?.label ?? id;
}

// The size choice nearest to the font size; of two equally near the first
// wins, and an unreadable size counts as 16.
export function nearestSize(size: unknown): Choice {
  const n = typeof size === 'number' ? size : typeof size === 'string' && size.trim() !== '' ? Number(size) : NaN;
  const at = Number.isFinite(n) ? n : 16;
  let best = SIZES[0]!;
  for (const c of SIZES) if (Math.abs(Number(c.id) - at) < Math.abs(Number(best.id) - at)) best = c;
  return best;
}

export const SECTIONS: Readonly<Record<SectionId, { title: string; blurb: string }>> = {
  tone: { title: 'tone', blurb: 'canvas color underneath everything you write.' },
  font: { title: 'font', blurb: 'typeface for body text.' },
  size: { title: 'size', blurb: 'how large your writing is. it follows you to your other devices.' },
  writing: { title: 'writing', blurb: 'how a page takes your writing.' },
  data: { title: 'data', blurb: 'your writing, as files you keep.' },
  labs: { title: 'labs', blurb: 'opt-in experiments. may move or vanish.' },
  about: { title: 'about', blurb: 'build info.' },
};

export interface ListFacts {
  tone: string;
  fontFamily: string;
  fontSize: unknown;
  lockOn: boolean;
  syncWord: string | null;
}

export interface ListRow {
  id: RowId;
  label: string;
  value: string;
}

export interface ListGroup {
  eyebrow: string;
  rows: ListRow[];
}

export function settingsGroups(f: ListFacts): ListGroup[] {
  return [
    {
      eyebrow: 'page',
      rows: [
        { id: 'tone', label: 'tone', value: choiceLabel(TONES, f.tone) },
        { id: 'font', label: 'font', value: choiceLabel(FONTS, f.fontFamily) },
        { id: 'size', label: 'size', value: nearestSize(f.fontSize).label },
        { id: 'writing', label: 'writing', value: '' },
      ],
    },
    { eyebrow: 'data', rows: [{ id: 'data', label: 'data', value: '' }] },
    { eyebrow: 'lock', rows: [{ id: 'lock', label: 'lock', value: f.lockOn ? 'on' : 'off' }] },
    { eyebrow: 'sync', rows: [{ id: 'sync', label: 'sync', value: f.syncWord ?? '' }] },
    {
      eyebrow: 'app',
      rows: [
        { id: 'labs', label: 'labs', value: '' },
        { id: 'about', label: 'about', value: '' },
      ],
    },
  ];
}

// The stored flags: the CRDT is off only for "false" or "0"; the layout
// switch is on when absent or "true".
export function crdtFlag(stored: string | null): boolean {
  return !(stored === 'false' || stored === '0');
}
export function layoutSwitch(stored: string | null): boolean {
  return stored === null || stored === 'true';
}

export const LAYOUT_OFF_NOTE = 'off when you reopen quorvel — the previous layout comes back.';
export const WRITING_NOTE = 'earlier days open ready to write. new pages are still made on today.';
export const NO_EXPORT_NOTE = 'export works from the laptop for now.';
export const VERSION_ROW = `v0.8.3 · dev`;

export type ExportStatus = { kind: 'none' } | { kind: 'working' } | { kind: 'done'; pages: number } | { kind: 'failed' };

export function exportNote(s: ExportStatus): string {
  switch (s.kind) {
    case 'working':
      return 'packing every page…';
    case 'done':
      return `${s.pages} ${s.pages === 1 ? 'page' : 'pages'} packed into one zip.`;
    case 'failed':
      return 'the export stopped before the zip was ready. try again.';
    default:
      return '';
  }
}

// ---- the lock ----

export const TIMEOUTS: readonly { minutes: number; label: string }[] = [
  { minutes: 0, label: 'never' },
  { minutes: 5, label: '5 minutes' },
  { minutes: 15, label: '15 minutes' },
  { minutes: 30, label: '30 minutes' },
];

// `lock_timeout_minutes` as a whole number; absent or unreadable is 0.
export function timeoutOf(stored: string | null): number {
  if (stored === null || !/^\s*\d+\s*$/.test(stored)) return 0;
  return Number(stored.trim());
}

export type LockForm = 'setup' | 'change' | 'off';

export const FORMS: Readonly<Record<LockForm, { title: string; submit: string; current: boolean; next: boolean }>> = {
  setup: { title: 'set up the lock', submit: 'turn the lock on', current: false, next: true },
  change: { title: 'change passphrase', submit: 'change passphrase', current: true, next: true },
  off: { title: 'turn the lock off', submit: 'turn the lock off', current: true, next: false },
};

export const FIELD_LABELS = { current: 'current passphrase', next: 'new passphrase', again: 'the new one again' } as const;

export const DONE_TOASTS: Readonly<Record<LockForm, string>> = {
  setup: 'the lock is on, on every device',
  change: 'the passphrase changed, on every device',
  off: 'the lock is off, on every device',
};

export const MIN_PASSPHRASE = 8;

// A form is offered only while its condition holds; an open one whose
// condition no longer holds closes itself.
export function formOffered(form: LockForm, lockOn: boolean): boolean {
  return form === 'setup' ? !lockOn : lockOn;
}

export interface Readiness {
  ready: boolean;
  hint: string;
}

// Length counts code points, so eight emoji are eight characters.
export function formReadiness(form: LockForm, v: { current: string; next: string; again: string }): Readiness {
  const f = FORMS[form];
  if (f.current && v.current === '') return { ready: false, hint: '' };
  if (f.next) {
    if (v.next === '') return { ready: false, hint: '' };
    if ([...v.next].length < MIN_PASSPHRASE) return { ready: false, hint: 'at least 8 characters' };
    if (v.again !== v.next) return { ready: false, hint: 'the two do not match' };
  }
  return { ready: true, hint: '' };
}
