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

// WCAG 2 contrast of the text/background pairs the tokens make, each tone.
type RGBA = [number, number, number, number];

function toneTokens(tone: string): Map<string, string> {
  const css = readFileSync(join(FRONTEND, 'shell/theme.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  const out = new Map<string, string>();
  for (const [, selector, body] of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const sel = selector!.trim();
    const own = /\[data-tone='(\w+)'\]/.exec(sel)?.[1];
    if (own ? own !== tone : !/^:root\s*$/.test(sel)) continue;
    for (const [, name, value] of body!.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) out.set(name!, value!.trim());
  }
  return out;
}

function colour(tokens: Map<string, string>, text: string): RGBA {
  const v = text.trim();
  const ref = /^var\((--[\w-]+)\)$/.exec(v);
  if (ref) return colour(tokens, tokens.get(ref[1]!) ?? '');
  if (v === 'transparent') return [0, 0, 0, 0];
  const hex = /^#([0-9a-f]{6})$/i.exec(v);
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1]!.slice(i, i + 2), 16)).concat(1) as RGBA;
  const rgba = /^rgba?\(([^)]*)\)$/.exec(v);
  if (rgba) {
    const [r, g, b, a = 1] = rgba[1]!.split(',').map(Number);
    return [r!, g!, b!, a];
  }
  const mix = /^color-mix\(in srgb,\s*(.+?)\s+(\d+)%,\s*(.+)\)$/.exec(v);
  if (mix) {
    const p = Number(mix[2]) / 100;
    const a = colour(tokens, mix[1]!);
    const b = colour(tokens, mix[3]!);
    const alpha = a[3] * p + b[3] * (1 - p);
    const ch = (i: number) => (alpha === 0 ? 0 : (a[i]! * a[3] * p + b[i]! * b[3] * (1 - p)) / alpha);
    return [ch(0), ch(1), ch(2), alpha];
  }
  throw new Error(`not a colour: ${v}`);
}

const over = (top: RGBA, under: RGBA): RGBA => [0, 1, 2].map((i) => top[i]! * top[3] + under[i]! * (1 - top[3])).concat(1) as RGBA;
const faded = (c: RGBA, opacity: number): RGBA => [c[0], c[1], c[2], c[3] * opacity];

function luminance([r, g, b]: RGBA): number {
  const lin = (c: number) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a: RGBA, b: RGBA): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

describe('contrast of the tokens', () => {
  it('of black on white is 21 and of one colour on itself 1', () => {
    expect(contrast([0, 0, 0, 1], [255, 255, 255, 1])).toBeCloseTo(21, 5);
    expect(contrast([196, 77, 40, 1], [196, 77, 40, 1])).toBe(1);
  });

  it.each(TONES_DEFINED)('every text on every ground meets 4.5:1 in %s', (tone) => {
    const t = toneTokens(tone);
    const c = (name: string) => colour(t, `var(${name})`);
    const canvas = c('--canvas-bg');
    const grounds: [string, RGBA][] = [
      ...['--canvas-bg', '--surface', '--margin-bg', '--surface-raised', '--raised'].map((n): [string, RGBA] => [n, over(c(n), canvas)]),
    ];
    const ink = c('--ink');
    const texts: [string, RGBA][] = [
      ...['--ink', '--ink-soft', '--accent-text', '--warm-accent', '--danger-text'].map((n): [string, RGBA] => [n, c(n)]),
      ['--ink at --ink-secondary', faded(ink, Number(t.get('--ink-secondary')))],
      ['--ink at --ink-tertiary', faded(ink, Number(t.get('--ink-tertiary')))],
    ];
    const pairs: [string, RGBA, string, RGBA][] = [];
    for (const [tn, tc] of texts) for (const [gn, gc] of grounds) pairs.push([tn, tc, gn, gc]);
    // Filled controls and tinted grounds over the canvas.
    pairs.push(['--canvas-bg', canvas, '--warm-accent', c('--warm-accent')]);
    pairs.push(['--accent-text', c('--accent-text'), '--warm-accent-soft', over(c('--warm-accent-soft'), canvas)]);
    pairs.push(['--danger-text', c('--danger-text'), '--danger-soft', over(c('--danger-soft'), canvas)]);
    for (const fill of ['--find-fill', '--find-fill-active', '--selection-fill']) pairs.push(['--ink', ink, fill, over(c(fill), canvas)]);
    const low = pairs
      .map(([tn, tc, gn, gc]) => [`${tn} on ${gn}`, contrast(over(tc, gc), gc)] as const)
      .filter(([, r]) => r < 4.5)
      .map(([what, r]) => `${what}: ${r.toFixed(2)}`);
    expect(low).toEqual([]);
  });
});
