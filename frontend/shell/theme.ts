// Applies the tone, canvas font, editor font size and interface scale to the
// root element. The parsers are pure so the boot and the settings panel agree.

export type ToneChoice = 'cream' | 'white' | 'dark' | 'system';
export type Tone = 'cream' | 'white' | 'dark';
export type FontFamily = 'lora' | 'inter' | 'dm-mono' | 'system-serif';

export const TONES: readonly ToneChoice[] = ['cream', 'white', 'dark', 'system'];
export const FONT_FAMILIES: readonly FontFamily[] = ['lora', 'inter', 'dm-mono', 'system-serif'];

export const FONT_SIZE_MIN = 10;
export const FONT_SIZE_MAX = 22;
export const FONT_SIZE_DEFAULT = 16;

export function resolveTone(choice: string, prefersDark: boolean): Tone {
  if (choice === 'system') return prefersDark ? 'dark' : 'cream';
  if (choice === 'white' || choice === 'dark' || choice === 'cream') return choice;
  return 'cream';
}

// An integer parse as the settings store it: leading digits count ("18px"
// is 18), anything else is the default; the result is clamped.
export function parseFontSize(value: unknown): number {
  const n = typeof value === 'number' ? Math.trunc(value) : Number.parseInt(String(value ?? ''), 10);
  if (!Number.isFinite(n)) return FONT_SIZE_DEFAULT;
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, n));
}

// The boot accepts any finite scale from 0.5 to 2; anything else is ignored.
export function parseUiScale(value: unknown): number | null {
  if (typeof value !== 'string' || value.trim() === '') return null;
  const n = Number(value);
  return Number.isFinite(n) && n >= 0.5 && n <= 2 ? n : null;
}

// An integer setting that falls back to 0 (the lock timeout).
export function parseMinutes(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? Math.trunc(value) : 0;
  if (typeof value !== 'string') return 0;
  const n = Number.parseInt(value, 10);
  return Number.isFinite(n) ? n : 0;
}

function prefersDark(): boolean {
  try {
    return window.matchMedia('(prefers-color-scheme: dark)').matches;
  } catch {
    return false;
  }
}

export function applyTone(choice: string): void {
  const root = document.documentElement;
  root.setAttribute('data-tone', resolveTone(choice, prefersDark()));
  try {
    let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
    if (!meta) {
      meta = document.createElement('meta');
      meta.name = 'theme-color';
      document.head.appendChild(meta);
    }
    meta.content = getComputedStyle(root).getPropertyValue('--canvas-bg').trim();
  } catch {
    // the meta colour is cosmetic
  }
}

// The tone choice as the journal last gave it, kept by the page itself: a
// journal that could not be opened (one waiting for its passphrase) answers
// no settings, and its screens still wear the user's tone.
const TONE_KEY = 'quorvel:tone';

export function rememberTone(choice: string): void {
  try {
    localStorage.setItem(TONE_KEY, choice);
  } catch {
    // without storage the next locked launch shows the default tone
  }
}

export function rememberedTone(): string | null {
  try {
    return localStorage.getItem(TONE_KEY);
  } catch {
    return null;
  }
}

export function applyFontFamily(id: string): void {
  document.documentElement.setAttribute('data-font-family', id);
}

export function applyFontSize(value: unknown): number {
  const size = parseFontSize(value);
  document.documentElement.style.setProperty('--editor-font-size', `${size}px`);
  return size;
}

export function applyUiScale(value: number | string): void {
  document.documentElement.style.setProperty('--ui-scale', String(value));
}
