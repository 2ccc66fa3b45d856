// Turns a key press during shortcut capture into an accelerator text such
// as "ctrl+shift+a", or says why it cannot be one.

export const SHORTCUT_NO_KEY = 'that key cannot be a shortcut.';
export const SHORTCUT_NO_MODIFIER = 'add ctrl, alt or super, so the key still works everywhere else.';

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'Super', 'OS', 'AltGraph', 'Hyper']);

const PUNCTUATION: Record<string, string> = {
  Backquote: '`',
  Minus: '-',
  Equal: '=',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Semicolon: ';',
  Quote: "'",
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
};

export interface KeyPress {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export type Capture =
  | { kind: 'cancel' }
  | { kind: 'wait' }
  | { kind: 'refuse'; message: string }
  | { kind: 'accel'; accel: string };

function keyPart(e: KeyPress): string | null {
  const code = e.code;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1]!.toLowerCase();
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1]!;
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return `f${m[1]}`;
  if (code === 'Space') return 'space';
  if (code === 'Enter') return 'enter';
  if (code === 'Tab') return 'tab';
  const p = PUNCTUATION[code];
  if (p) return p;
  if (/^[\p{L}\p{N}]$/u.test(e.key)) return e.key.toLowerCase();
  return null;
}

export function captureShortcut(e: KeyPress): Capture {
  if (e.key === 'Escape') return { kind: 'cancel' };
  if (MODIFIER_KEYS.has(e.key)) return { kind: 'wait' };
  const key = keyPart(e);
  if (!key) return { kind: 'refuse', message: SHORTCUT_NO_KEY };
  // Shift alone would take a capital letter from every other program.
  if (!e.metaKey && !e.ctrlKey && !e.altKey) return { kind: 'refuse', message: SHORTCUT_NO_MODIFIER };
  const parts: string[] = [];
  if (e.metaKey) parts.push('super');
  if (e.ctrlKey) parts.push('ctrl');
  if (e.altKey) parts.push('alt');
  if (e.shiftKey) parts.push('shift');
  parts.push(key);
  return { kind: 'accel', accel: parts.join('+') };
}

// "ctrl+shift+a" as the row shows it.
export function shortcutLabel(value: string, capturing: boolean): string {
  if (capturing) return '…';
  if (!value || value === 'off') return 'off';
  return value.split('+').join(' ');
}
