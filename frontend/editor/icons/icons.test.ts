import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { iconRuns } from './icons';

// Read from the sources: a symbol character in the page's own text is drawn
// by whatever font the system has (an empty box where none has it). The
// page's marks are its icons; such characters stay only where they are
// stored or copied text, or go through `textWithIcons`.
const FRONTEND = fileURLToPath(new URL('../..', import.meta.url));
const DIRS = ['editor', 'views/page'];
// arrows, technical symbols, geometric shapes, symbols, dingbats, emoji
const SYMBOL = /[\u2190-\u21ff\u2300-\u23ff\u25a0-\u25ff\u2600-\u27bf\u{1f300}-\u{1faff}]/gu;
const TEXT_NOT_ICON: Record<string, string> = {
  'editor/icons/icons.ts': 'the glyphs it draws as icons',
  'editor/schema/nodes.ts': "the references' stored and copied text",
  'editor/blocks/chartSource.ts': "a timeline milestone's diagram text",
  'editor/mentions/items.ts': 'menu rows, drawn through textWithIcons',
  'editor/mentions/caches.ts': 'the preview path, drawn through textWithIcons',
  'editor/mentions/views.ts': 'reference arrows, drawn through textWithIcons',
  'editor/charts/builder.ts': "the shape glyphs of the phone's chart forms",
};

function sources(): { path: string; text: string }[] {
  const out: { path: string; text: string }[] = [];
  const walk = (dir: string) => {
    for (const e of readdirSync(join(FRONTEND, dir), { withFileTypes: true })) {
      const rel = `${dir}/${e.name}`;
      if (e.isDirectory()) walk(rel);
      else if (/\.(svelte|ts|css)$/.test(e.name) && !e.name.endsWith('.test.ts')) out.push({ path: rel, text: readFileSync(join(FRONTEND, rel), 'utf8') });
    }
  };
  DIRS.forEach(walk);
  return out;
}

const withoutComments = (t: string) => t.replace(/\/\*[\s\S]*?\*\//g, '').replace(/<!--[\s\S]*?-->/g, '').replace(/(^|[^:'"`])\/\/.*$/gm, '$1');

describe('icons', () => {
  it('the page and its editor draw no symbol character as a mark', () => {
    const found: string[] = [];
    for (const f of sources()) {
      if (f.path in TEXT_NOT_ICON) continue;
      for (const m of withoutComments(f.text).matchAll(SYMBOL)) found.push(`${f.path}: ${m[0]}`);
    }
    expect([...new Set(found)]).toEqual([]);
  });
});

describe('icon runs', () => {
  it.each<[string, unknown[]]>([
    ['plain', [{ text: 'plain' }]],
    ['→ today', [{ icon: 'forward' }, { text: ' today' }]],
    ['kind ▾', [{ text: 'kind ' }, { icon: 'chevron' }]],
    ['tab toggles · enter ↵', [{ text: 'tab toggles · enter ' }, { icon: 'enter' }]],
    ['📎📎', [{ icon: 'attach' }, { icon: 'attach' }]],
    ['', []],
  ])('%j', (text, want) => expect(iconRuns(text)).toEqual(want));
});
