import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseFontSize, parseMinutes, parseUiScale, resolveTone } from './theme';

describe('font size parsing', () => {
  it.each<[unknown, number]>([
    ['16', 16],
    ['10', 10],
    ['22', 22],
    ['40', 22],
    ['9', 10],
    ['-3', 10],
    ['abc', 16],
    ['', 16],
    [null, 16],
    [undefined, 16],
    ['18.7', 18],
    [19, 19],
  ])('%j -> %i', (v, want) => expect(parseFontSize(v)).toBe(want));
});

describe('interface scale parsing at boot', () => {
  it.each<[unknown, number | null]>([
    ['0.5', 0.5],
    ['2', 2],
    ['1.5', 1.5],
    ['0.875', 0.875],
    ['3', null],
    ['0.49', null],
    ['abc', null],
    ['', null],
    ['Infinity', null],
    [null, null],
  ])('%j -> %j', (v, want) => expect(parseUiScale(v)).toBe(want));
});

describe('integer settings', () => {
  it.each<[unknown, number]>([
    ['5', 5],
    ['15', 15],
    ['', 0],
    [null, 0],
    ['soon', 0],
  ])('%j -> %i', (v, want) => expect(parseMinutes(v)).toBe(want));
});

describe('tones', () => {
  it.each<[string, boolean, string]>([
    ['system', true, 'dark'],
    ['system', false, 'cream'],
    ['white', true, 'white'],
    ['dark', false, 'dark'],
    ['sepia', false, 'cream'],
  ])('%s (dark preferred: %s) -> %s', (choice, dark, want) => expect(resolveTone(choice, dark)).toBe(want));
});

// Read from the sources: a property no tone defines falls back to one fixed
// colour (or to nothing) whatever the tone.
const FRONTEND = fileURLToPath(new URL('..', import.meta.url));
const SOURCE_DIRS = ['shell', 'editor', 'views', 'phone', 'tests/hosts'];
const TONES_DEFINED = ['cream', 'white', 'dark'];

function sourceFiles(): { path: string; text: string }[] {
  const out: { path: string; text: string }[] = [];
  const walk = (dir: string) => {
    for (const e of readdirSync(join(FRONTEND, dir), { withFileTypes: true })) {
      const rel = `${dir}/${e.name}`;
      if (e.isDirectory()) walk(rel);
      else if (/\.(svelte|css|ts|html)$/.test(e.name) && !e.name.endsWith('.test.ts')) out.push({ path: rel, text: readFileSync(join(FRONTEND, rel), 'utf8') });
    }
  };
  SOURCE_DIRS.forEach(walk);
  return out;
}

const declared = (body: string) => new Set([...body.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]!));

// theme.css's blocks: the tone-independent `:root` ones and one per tone.
function themeBlocks(): { shared: Set<string>; tones: Map<string, Set<string>> } {
  const css = readFileSync(join(FRONTEND, 'shell/theme.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  const shared = new Set<string>();
  const tones = new Map<string, Set<string>>();
  for (const [, selector, body] of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const tone = /\[data-tone='(\w+)'\]/.exec(selector!)?.[1];
    const names = declared(body!);
    if (tone) tones.set(tone, new Set([...(tones.get(tone) ?? []), ...names]));
    else if (selector!.trim().startsWith(':root')) names.forEach((n) => shared.add(n));
  }
  return { shared, tones };
}

describe('tokens', () => {
  const files = sourceFiles();
  const { shared, tones } = themeBlocks();

  it('every tone block defines the same properties', () => {
    const cream = [...(tones.get('cream') ?? [])].sort();
    expect(cream.length).toBeGreaterThan(0);
    for (const t of TONES_DEFINED) expect([...(tones.get(t) ?? [])].sort(), t).toEqual(cream);
  });

  it('every property a source reads is defined for every tone or set where it is used', () => {
    // Set by a component or at run time: `--x:` in its styles, `style:--x`, setProperty('--x').
    const local = new Set<string>();
    for (const f of files) {
      if (f.path === 'shell/theme.css') continue;
      declared(f.text).forEach((n) => local.add(n));
      for (const m of f.text.matchAll(/(?:style:|setProperty\(\s*['"])(--[\w-]+)/g)) local.add(m[1]!);
    }
    const toned = (n: string) => TONES_DEFINED.every((t) => tones.get(t)?.has(n));
    const missing: string[] = [];
    for (const f of files) {
      for (const m of f.text.matchAll(/var\(\s*(--[\w-]+)/g)) {
        const n = m[1]!;
        if (!shared.has(n) && !toned(n) && !local.has(n)) missing.push(`${f.path}: ${n}`);
      }
    }
    expect([...new Set(missing)]).toEqual([]);
  });

  it('the editor frame draws with tokens only', () => {
    const css = readFileSync(join(FRONTEND, 'editor/frame/frame.css'), 'utf8');
    expect(css.match(/#[0-9a-f]{3,8}\b|\b(rgba?|hsla?)\(/gi) ?? []).toEqual([]);
  });
});
