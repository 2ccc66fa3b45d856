// The shortcuts panel's table and the key hints other screens draw.

export interface ShortcutRow {
  section: string;
  label: string;
  sub?: string;
  keys: string[];
}

const ROWS: [string, string, string, string][] = [
  ['writing', 'create a block', 'list · table · chart · code · image', '/'],
  ['writing', 'link or start a trail', 'page · pin · subtrail · new trail', '@'],
  ['writing', 'line break, no new block', '', 'shift ↵'],
  ['writing', 'step out of the block', '', 'esc'],
  ['writing', 'leave the editor for the next control', 'shift+tab for the one before', 'esc, then tab'],
  ['blocks', 'move block, item, or row', '', 'alt|↑ / ↓'],
  ['blocks', 'indent a list item, or next cell', '', 'tab / shift+tab'],
  ['blocks', 'copy the block as markdown', '', 'mod|shift|c'],
  ['board titles', 'from the line above, into the title', '', '↓'],
  ['board titles', 'keep the title, into the body', '', '↵'],
  ['navigation', 'previous / next page', '', 'mod|pg up / pg dn'],
  ['navigation', 'open memory', '', 'mod|↑'],
  ['navigation', 'back to the page', '', 'mod|↓'],
  ['navigation', 'in memory: pages · trail map · pins', '', '1 · 2 · 3'],
  ['navigation', 'trail index, or command palette', '', 'mod|k'],
  ['navigation', 'open or close settings', '', 'mod|,'],
  ['navigation', 'lock now, when a passphrase is set', '', 'ctrl|shift|l'],
  ['pins & find', 'pin from the cursor', '', 'mod|p'],
  ['pins & find', 'find in page', '', 'mod|f'],
  ['pins & find', 'find and replace', '', 'mod|h'],
];

export function isMacPlatform(platform: string, userAgent: string): boolean {
  return platform.includes('Mac') || userAgent.includes('Macintosh');
}

export function modKey(mac: boolean): string {
  return mac ? '⌘' : 'ctrl';
}

export function shortcutSections(mac: boolean): { section: string; rows: ShortcutRow[] }[] {
  const out: { section: string; rows: ShortcutRow[] }[] = [];
  for (const [section, label, sub, keys] of ROWS) {
    const row: ShortcutRow = { section, label, keys: keys.split('|').map((k) => (k === 'mod' ? modKey(mac) : k)) };
    if (sub) row.sub = sub;
    const last = out[out.length - 1];
    if (last && last.section === section) last.rows.push(row);
    else out.push({ section, rows: [row] });
  }
  return out;
}

/** "press ctrl plus k to open the palette" */
export function keyHintLabel(keys: readonly string[], label?: string | null): string {
  const chord = `press ${keys.join(' plus ')}`;
  return label ? `${chord} to ${label}` : chord;
}
