// Build step for the shipped fonts: copies the latin and latin-ext woff2
// files out of the font packages under the names the style sheet uses, reads
// each file's unicode-range from the package's own CSS, writes the licence
// texts beside them and serves the @font-face rules as a virtual style sheet.
// Any missing file or range stops the build.
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import type { Plugin } from 'vite';

export interface FontFace {
  family: string;
  pkg: string;
  css: string; // the package style sheet that declares the source file
  source: string; // file name under the package's files/, with {subset}
  name: string; // file name we ship (without extension)
  weight: string;
  style: 'normal' | 'italic';
  format: string;
}

export const FACES: FontFace[] = [
  { family: 'Lora', pkg: '@fontsource/lora', css: '400.css', source: 'lora-{subset}-400-normal.woff2', name: 'Lora-Regular', weight: '400', style: 'normal', format: 'woff2' },
  { family: 'Lora', pkg: '@fontsource/lora', css: '400-italic.css', source: 'lora-{subset}-400-italic.woff2', name: 'Lora-Italic', weight: '400', style: 'italic', format: 'woff2' },
  { family: 'Lora', pkg: '@fontsource/lora', css: '700.css', source: 'lora-{subset}-700-normal.woff2', name: 'Lora-Bold', weight: '700', style: 'normal', format: 'woff2' },
  { family: 'Lora', pkg: '@fontsource/lora', css: '700-italic.css', source: 'lora-{subset}-700-italic.woff2', name: 'Lora-BoldItalic', weight: '700', style: 'italic', format: 'woff2' },
  { family: 'DM Mono', pkg: '@fontsource/dm-mono', css: '300.css', source: 'dm-mono-{subset}-300-normal.woff2', name: 'DMMono-Light', weight: '300', style: 'normal', format: 'woff2' },
  { family: 'DM Mono', pkg: '@fontsource/dm-mono', css: '500.css', source: 'dm-mono-{subset}-500-normal.woff2', name: 'DMMono-Medium', weight: '500', style: 'normal', format: 'woff2' },
  { family: 'Inter', pkg: '@fontsource-variable/inter', css: 'wght.css', source: 'inter-{subset}-wght-normal.woff2', name: 'Inter-Variable', weight: '100 900', style: 'normal', format: 'woff2-variations' },
];

// The shipped file of each subset: latin under the plain name, latin-ext beside it.
const SUBSETS: { subset: string; suffix: string }[] = [
  { subset: 'latin-ext', suffix: '.latin-ext' },
  { subset: 'latin', suffix: '' },
];

const LICENSED = [
  { label: 'Lora', pkg: '@fontsource/lora' },
  { label: 'DM Mono', pkg: '@fontsource/dm-mono' },
  { label: 'Inter', pkg: '@fontsource-variable/inter' },
];

// The unicode-range of the @font-face block whose src names `file`.
export function unicodeRangeFor(css: string, file: string): string | null {
  for (const block of css.split('@font-face').slice(1)) {
    const end = block.indexOf('}');
    const body = end < 0 ? block : block.slice(0, end);
    if (!body.includes(`/files/${file}`)) continue;
    const m = /unicode-range:\s*([^;]+);/.exec(body);
    return m?.[1]?.trim() ?? null;
  }
  return null;
}

function packageDir(root: string, pkg: string): string {
  const require = createRequire(join(root, 'package.json'));
  return dirname(require.resolve(`${pkg}/package.json`));
}

function fail(what: string): never {
  throw new Error(`fonts: ${what}`);
}

export interface FontOutput {
  css: string;
  files: string[];
}

// Copies the faces and the licence into `outDir` and answers the rules.
export function buildFonts(root: string, outDir: string): FontOutput {
  rmSync(outDir, { recursive: true, force: true });
  mkdirSync(outDir, { recursive: true });
  const rules: string[] = [];
  const files: string[] = [];
  for (const face of FACES) {
    const dir = packageDir(root, face.pkg);
    const cssPath = join(dir, face.css);
    if (!existsSync(cssPath)) fail(`missing ${face.pkg}/${face.css}`);
    const css = readFileSync(cssPath, 'utf8');
    for (const { subset, suffix } of SUBSETS) {
      const source = face.source.replace('{subset}', subset);
      const from = join(dir, 'files', source);
      if (!existsSync(from)) fail(`missing ${face.pkg}/files/${source}`);
      const range = unicodeRangeFor(css, source);
      if (!range) fail(`no unicode-range for ${source} in ${face.pkg}/${face.css}`);
      const target = `${face.name}${suffix}.woff2`;
      copyFileSync(from, join(outDir, target));
      files.push(target);
      rules.push(
        `@font-face {\n  font-family: '${face.family}';\n  font-style: ${face.style};\n  font-weight: ${face.weight};\n` +
          `  font-display: block;\n  src: url('/fonts/${target}') format('${face.format}');\n  unicode-range: ${range};\n}`,
      );
    }
  }
  const licences = LICENSED.map(({ label, pkg }) => {
    const path = join(packageDir(root, pkg), 'LICENSE');
    if (!existsSync(path)) fail(`missing ${pkg}/LICENSE`);
    return `${label} (from ${pkg})\n\n${readFileSync(path, 'utf8').trimEnd()}\n`;
  });
  writeFileSync(join(outDir, 'OFL.txt'), licences.join('\n\n' + '-'.repeat(72) + '\n\n'));
  files.push('OFL.txt');
  return { css: rules.join('\n\n') + '\n', files };
}

const VIRTUAL = 'virtual:quorvel-fonts.css';
const RESOLVED = '\0quorvel-fonts.css';

// The fonts land in a generated public folder, so Vite copies them to
// dist/fonts/ and leaves the /fonts/ URLs of the rules as they are.
export function fontsPlugin(): Plugin {
  let root = process.cwd();
  let publicDir = '';
  let output: FontOutput | null = null;
  const generate = (): FontOutput => (output ??= buildFonts(root, join(publicDir, 'fonts')));
  return {
    name: 'quorvel-fonts',
    config(config) {
      root = resolve(config.root ?? process.cwd());
      // A build tree names its own folder, so builds never share one.
      publicDir = process.env.QUORVEL_PAGE_PUBLIC || join(root, 'node_modules', '.quorvel-public');
      return { publicDir };
    },
    buildStart() {
      output = null;
      generate();
    },
    resolveId(id) {
      return id === VIRTUAL ? RESOLVED : null;
    },
    load(id) {
      return id === RESOLVED ? generate().css : null;
    },
  };
}
