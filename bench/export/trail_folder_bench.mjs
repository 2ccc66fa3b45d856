// The page's folder export on a 20,000-page journal, through the page
// harness in Debian's chromium, against the bare reference: the same native
// writes replayed from the page with every file already rendered (goal at
// most 1.5x). Rounds alternate which side goes first, each in a fresh page
// and into a fresh folder; medians compared. Also reports the peak page heap
// of each side beside the size of the export data answer.
//
//   node bench/export/trail_folder_bench.mjs --harness BIN (--journal-tool BIN [--keep DIR] [--pages N] | --journal DIR) [--rounds N]
//
// --journal-tool is bench_trail_folder_journal (it makes or reuses the
// journal under --keep); --journal names a journal folder it made before.
// Either is copied first, so the harness's start-up never changes it.
// --harness is quorvel_page_harness.
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = join(here, '..', '..', 'frontend');
const requireFrontend = createRequire(join(frontend, 'package.json'));
const { chromium } = requireFrontend('playwright-core');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const journalTool = option('--journal-tool', '');
const journalDir = option('--journal', '');
const harnessBin = option('--harness', process.env.QUORVEL_HARNESS ?? '');
const rounds = Math.max(1, Number(option('--rounds', '3')));
const pages = option('--pages', '20000');
if ((!journalTool && !journalDir) || !harnessBin) {
  console.error('usage: trail_folder_bench.mjs --harness BIN (--journal-tool BIN [--keep DIR] [--pages N] | --journal DIR) [--rounds N]');
  process.exit(2);
}
const scratch = mkdtempSync(join(tmpdir(), 'quorvel-folder-bench-'));
const keep = option('--keep', join(scratch, 'journals'));

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const mib = (b) => (b / 1048576).toFixed(1);

async function buildPage(outDir) {
  const vite = await import(pathToFileURL(requireFrontend.resolve('vite')).href);
  await vite.build({
    configFile: false,
    root: join(here, 'trail_folder_page'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true, target: 'es2022', minify: true, modulePreload: { polyfill: false } },
  });
}

async function startHarness(dataDir, pageDir) {
  const proc = spawn(harnessBin, ['--data-dir', dataDir, '--page', pageDir], { stdio: ['pipe', 'pipe', 'pipe'] });
  // The start-up's op-log backfill of a copied journal takes minutes; the
  // rounds wait for it so neither side shares the database with it.
  const backfilled = new Promise((resolve) => {
    createInterface({ input: proc.stderr }).on('line', (l) => {
      process.stderr.write(l + '\n');
      if (/op_log backfill complete/.test(l)) resolve();
    });
  });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).on('line', (l) => {
      const m = /^port (\d+)$/.exec(l);
      if (m) resolve(Number(m[1]));
    });
    proc.on('exit', (code) => reject(new Error(`the harness ended (${code})`)));
  });
  return { proc, base: `http://127.0.0.1:${port}`, backfilled };
}

async function main() {
  let source = journalDir;
  if (!source) {
    const made = spawnSync(journalTool, ['--keep', keep, '--pages', pages], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    if (made.status !== 0) throw new Error('the journal could not be made');
    source = made.stdout.trim();
  }
  const dataDir = join(scratch, 'data');
  cpSync(source, dataDir, { recursive: true });
  const pageDir = join(scratch, 'page');
  await buildPage(pageDir);
  const harness = await startHarness(dataDir, pageDir);
  await Promise.race([harness.backfilled, new Promise((r) => setTimeout(r, 20 * 60 * 1000).unref())]);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--enable-precise-memory-info', '--js-flags=--expose-gc'],
  });
  try {
    // The size of the one data answer, as the bridge carries it.
    const answer = await fetch(`${harness.base}/invoke`, {
      method: 'POST',
      body: JSON.stringify({ cmd: 'export_trail_folder_list_data', args: '' }) + '\n',
    });
    const answerBytes = Buffer.byteLength(await answer.text());

    const shim = readFileSync(join(frontend, 'tests', 'harness', 'shim.js'), 'utf8');
    const runSide = async (side, n) => {
      const context = await browser.newContext();
      await context.addInitScript({ content: shim });
      const page = await context.newPage();
      page.on('pageerror', (e) => console.error(`page: ${e.message}`));
      await page.goto(`${harness.base}/index.html`);
      await page.waitForFunction(() => document.body.dataset.ready === 'true');
      const target = join(scratch, `out-${side}-${n}`);
      const r = await page.evaluate(([s, t]) => window.__bench[s](t), [side, target]);
      await context.close();
      rmSync(target, { recursive: true, force: true });
      return r;
    };
    const results = { ours: [], reference: [] };
    for (let n = 0; n < rounds; n++) {
      const order = n % 2 === 0 ? ['ours', 'reference'] : ['reference', 'ours'];
      for (const side of order) {
        const r = await runSide(side, n);
        results[side].push(r);
        console.error(`round ${n + 1} ${side}: ${r.ms.toFixed(0)} ms, heap ${mib(r.heapBefore)} -> ${mib(r.heapPeak)} MiB`);
      }
    }
    const ours = median(results.ours.map((r) => r.ms));
    const ref = median(results.reference.map((r) => r.ms));
    const peak = (side) => Math.max(...results[side].map((r) => r.heapPeak));
    console.log(`folder export, ${results.ours[0].pages} pages written (${results.reference[0].files} files), ${rounds} rounds`);
    console.log(`  export data answer: ${mib(answerBytes)} MiB`);
    console.log(`  ours (data, layout, writes): ${(ours / 1000).toFixed(2)} s median, peak page heap ${mib(peak('ours'))} MiB`);
    console.log(`  reference (writes replayed, files rendered): ${(ref / 1000).toFixed(2)} s median, peak page heap ${mib(peak('reference'))} MiB`);
    console.log(`  ratio ${(ours / ref).toFixed(2)}x (goal at most 1.5x)`);
  } finally {
    await browser.close();
    harness.proc.stdin.end();
    rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
