// Reading a deep staircase list (each line indented two more spaces than
// the one before) against flat lists of the same size, through the page's
// Markdown reader, and the staircase through the `commonmark` reader as
// well. Goal: the staircase at most 2x the flat list of the same number of
// characters, at 2,000 and 8,000 lines (reading is linear in the input).
//
//   node bench/frontend/markdown_read_bench.mjs [--rounds N] [--commonmark-lines N]
//
// commonmark.js is far slower on deep nesting; it runs only up to
// --commonmark-lines (2000 by default).
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { frontend, median, option } from './common.mjs';

const rounds = Number(option('--rounds', '5'));
const commonmarkLines = Number(option('--commonmark-lines', '2000'));
const requireFrontend = createRequire(join(frontend, 'package.json'));

// The reader as the page builds it, in one module.
async function buildReader(outDir) {
  const vite = await import(pathToFileURL(requireFrontend.resolve('vite')).href);
  await vite.build({
    configFile: false,
    logLevel: 'warn',
    build: {
      outDir,
      emptyOutDir: true,
      target: 'es2022',
      minify: true,
      lib: { entry: join(frontend, 'editor', 'markdown', 'reader.ts'), formats: ['es'], fileName: 'reader' },
    },
  });
  return import(pathToFileURL(join(outDir, 'reader.mjs')).href);
}

const staircase = (n) => Array.from({ length: n }, (_, k) => ' '.repeat(2 * k) + '- item ' + k).join('\n');
const flatLines = (n) => Array.from({ length: n }, (_, k) => '- item ' + k).join('\n');
// The same characters as the staircase: each line's indentation becomes text.
const flatChars = (n) => Array.from({ length: n }, (_, k) => '- item ' + k + (k === 0 ? '' : ' ' + 'x'.repeat(2 * k - 1))).join('\n');

function time(f, n) {
  const ms = [];
  for (let r = 0; r < n; r++) {
    const t = performance.now();
    f();
    ms.push(performance.now() - t);
  }
  return median(ms);
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), 'quorvel-md-bench-'));
  try {
    const { readMarkdown } = await buildReader(join(scratch, 'out'));
    const commonmark = requireFrontend('commonmark');
    const cmRead = (s) => new commonmark.Parser().parse(s);
    // Warm both readers up.
    readMarkdown(staircase(300) + '\n\n' + flatChars(300));
    cmRead(staircase(100));
    console.log('lines  chars       staircase  flat(lines)  flat(chars)  ratio/chars  ratio/lines  commonmark(staircase)');
    for (const n of [2000, 8000]) {
      const s = staircase(n);
      const fc = flatChars(n);
      if (fc.length !== s.length) throw new Error(`sizes differ: ${fc.length} ${s.length}`);
      const ours = time(() => readMarkdown(s), rounds);
      const byLines = time(() => readMarkdown(flatLines(n)), rounds);
      const byChars = time(() => readMarkdown(fc), rounds);
      const cm = n <= commonmarkLines ? time(() => cmRead(s), 1) : null;
      console.log(
        [
          String(n).padEnd(6),
          String(s.length).padEnd(11),
          `${ours.toFixed(1)} ms`.padEnd(10),
          `${byLines.toFixed(1)} ms`.padEnd(12),
          `${byChars.toFixed(1)} ms`.padEnd(12),
          `${(ours / byChars).toFixed(2)}x`.padEnd(12),
          `${(ours / byLines).toFixed(2)}x`.padEnd(12),
          cm === null ? 'skipped' : `${cm.toFixed(0)} ms`,
        ].join(' '),
      );
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
