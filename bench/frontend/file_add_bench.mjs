// Adding a 100 MiB file from the page (a drop, until the attachment node is
// in the document and so the blob is stored) against `attachment_add` of a
// file of the same size by path, through the page harness in Debian's
// chromium; each round adds new bytes on both sides, alternating which goes
// first. Goal: our median at most 3x the reference. Also reports the page's
// main-thread time in tasks over 50 ms during the drop, and each round's
// pair: both sides of a round write to the same disk within a second, so
// their ratio moves less with the machine's load than the medians do.
//
//   node bench/frontend/file_add_bench.mjs --harness BIN [--rounds N]
import { randomFillSync } from 'node:crypto';
import { openSync, writeSync, fsyncSync, closeSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildPage, chromium, frontend, median, option, sleep, startHarness } from './common.mjs';

const harnessBin = option('--harness', '');
const rounds = Number(option('--rounds', '3'));
if (!harnessBin) {
  console.error('usage: file_add_bench.mjs --harness BIN [--rounds N]');
  process.exit(2);
}
const SIZE = 100 * 1024 * 1024;

// A file of new random bytes, written in chunks and flushed, so its own
// write-back does not land inside either side's timed fsync.
function writeFile(path) {
  const fd = openSync(path, 'w');
  const chunk = Buffer.alloc(4 * 1024 * 1024);
  for (let n = 0; n < SIZE; n += chunk.length) writeSync(fd, randomFillSync(chunk));
  fsyncSync(fd);
  closeSync(fd);
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), 'quorvel-file-bench-'));
  const pageDir = join(scratch, 'page');
  await buildPage(pageDir);
  const harness = await startHarness(harnessBin, join(scratch, 'data'), pageDir);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  const ours = [];
  const blocked = [];
  const ref = [];
  try {
    const context = await browser.newContext();
    await context.addInitScript({ content: readFileSync(join(frontend, 'tests', 'harness', 'shim.js'), 'utf8') });
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error(`page: ${e.message}`));
    await page.goto(`${harness.base}/index.html`);
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    for (let r = 0; r < rounds; r++) {
      const runOurs = async () => {
        const name = `drop-${r}.bin`;
        writeFile(join(pageDir, name));
        const p = await harness.invoke('create_new_page', { date: `2026-02-${String(r + 1).padStart(2, '0')}` });
        const got = await page.evaluate(([id, url]) => window.__bench.dropFile(id, url), [p.page.id, `/${name}`]);
        if (got.size !== SIZE) throw new Error(`the page read ${got.size} bytes`);
        rmSync(join(pageDir, name));
        ours.push(got.ms);
        blocked.push(got.blockedMs);
      };
      const runRef = async () => {
        const path = join(scratch, `path-${r}.bin`);
        writeFile(path);
        const t0 = performance.now();
        await harness.invoke('attachment_add', { sourcePath: path });
        ref.push(performance.now() - t0);
        rmSync(path);
      };
      if (r % 2) {
        await runRef();
        await runOurs();
      } else {
        await runOurs();
        await runRef();
      }
      await sleep(500);
    }
    await page.evaluate(() => window.__bench.destroy());
    const o = median(ours);
    const b = median(ref);
    console.log(`adding a ${SIZE} byte file, ${rounds} rounds`);
    for (let r = 0; r < rounds; r++)
      console.log(`  round ${r + 1}: ours ${ours[r].toFixed(0)} ms (blocked ${blocked[r].toFixed(0)} ms), reference ${ref[r].toFixed(0)} ms, ${(ours[r] / ref[r]).toFixed(2)}x`);
    console.log(`  ours (drop on the page to stored blob): ${o.toFixed(0)} ms median, page main thread blocked ${median(blocked).toFixed(0)} ms median`);
    console.log(`  reference (attachment_add by path):     ${b.toFixed(0)} ms median`);
    console.log(`  ratio ${(o / b).toFixed(2)}x (median of the rounds' ratios ${median(ours.map((v, i) => v / ref[i])).toFixed(2)}x); goal <= 3x: ${o / b <= 3 ? 'met' : 'NOT met'}`);
  } finally {
    await browser.close();
    await harness.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
