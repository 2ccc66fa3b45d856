import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { buildFonts, FACES, unicodeRangeFor } from './fonts';

const root = resolve(__dirname, '..');

describe('the shipped fonts', () => {
  it('reads the unicode-range of the block that names the file', () => {
    const css = `@font-face { src: url(./files/a-latin-ext.woff2); unicode-range: U+0100-02BA; }
@font-face { src: url(./files/a-latin.woff2); unicode-range: U+0000-00FF,U+0131; }`;
    expect(unicodeRangeFor(css, 'a-latin.woff2')).toBe('U+0000-00FF,U+0131');
    expect(unicodeRangeFor(css, 'a-latin-ext.woff2')).toBe('U+0100-02BA');
    expect(unicodeRangeFor(css, 'a-greek.woff2')).toBeNull();
  });

  it('copies every face in latin and latin-ext, blocking, with the licences', () => {
    const out = mkdtempSync(join(tmpdir(), 'fonts-'));
    try {
      const { css } = buildFonts(root, out);
      const files = readdirSync(out).sort();
      for (const f of FACES) expect(files).toEqual(expect.arrayContaining([`${f.name}.woff2`, `${f.name}.latin-ext.woff2`]));
      expect(files).toHaveLength(FACES.length * 2 + 1);
      expect(css.match(/@font-face/g)).toHaveLength(FACES.length * 2);
      expect(css.match(/font-display: block/g)).toHaveLength(FACES.length * 2);
      expect(css).not.toContain('undefined');
      const ofl = readFileSync(join(out, 'OFL.txt'), 'utf8');
      for (const pkg of ['@fontsource/lora', '@fontsource/dm-mono', '@fontsource-variable/inter']) {
        const licence = readFileSync(join(root, 'node_modules', pkg, 'LICENSE'), 'utf8').trimEnd();
        expect(ofl).toContain(licence);
      }
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  });

  it('fails when a package file is missing', () => {
    const out = mkdtempSync(join(tmpdir(), 'fonts-'));
    const saved = FACES[0]!.source;
    try {
      FACES[0]!.source = 'lora-{subset}-999-normal.woff2';
      expect(() => buildFonts(root, out)).toThrow(/missing @fontsource\/lora\/files\/lora-latin-ext-999-normal.woff2/);
    } finally {
      FACES[0]!.source = saved;
      rmSync(out, { recursive: true, force: true });
    }
  });
});
