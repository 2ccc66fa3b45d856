// Typing latency in the page editor against a bare ProseMirror view with
// the same schema and document (base keymap and history only), in Debian's
// chromium through the page harness. Rounds of 100 keys typed by CDP every
// 40 ms at the start, middle and end of a ~50 KB page, alternating sides;
// goal: our median at most 1.5x the bare one. Also reports p95 and tasks
// over 50 ms, and a row with the CRDT document bound.
//
//   node bench/frontend/typing_bench.mjs --harness BIN [--rounds N]
//
// --harness is quorvel_page_harness.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildPage, chromium, frontend, option, quantile, sleep, startHarness } from './common.mjs';

const harnessBin = option('--harness', '');
const rounds = Number(option('--rounds', '2'));
if (!harnessBin) {
  console.error('usage: typing_bench.mjs --harness BIN [--rounds N]');
  process.exit(2);
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), 'quorvel-typing-bench-'));
  const pageDir = join(scratch, 'page');
  await buildPage(pageDir);
  const harness = await startHarness(harnessBin, join(scratch, 'data'), pageDir);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
  try {
    const trail = await harness.invoke('create_lineage', { name: 'bench', mode: 'continuous', parentId: null });
    const page0 = await harness.invoke('create_new_page', { date: '2026-01-01' });
    const pageId = page0.page.id;
    await harness.invoke('set_focus_lineage', { pageId, lineageId: trail.id });
    const context = await browser.newContext({ viewport: { width: 1200, height: 820 } });
    await context.addInitScript({ content: readFileSync(join(frontend, 'tests', 'harness', 'shim.js'), 'utf8') });
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error(`page: ${e.message}`));
    await page.goto(`${harness.base}/index.html`);
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    const cdp = await context.newCDPSession(page);
    const size = await page.evaluate(() => window.__bench.size());
    const sides = ['ours', 'bare', 'crdt'];
    const got = Object.fromEntries(sides.map((s) => [s, { lat: [], longTasks: 0 }]));
    for (let r = 0; r < rounds; r++) {
      for (const where of ['start', 'middle', 'end']) {
        // Alternate which side goes first.
        const order = r % 2 ? [...sides].reverse() : sides;
        for (const side of order) {
          await page.evaluate(([s, id, w]) => window.__bench.mount(s, id, w), [side, pageId, where]);
          for (let k = 0; k < 100; k++) {
            const key = String.fromCharCode(97 + (k % 26));
            const code = `Key${key.toUpperCase()}`;
            await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key, code, text: key, windowsVirtualKeyCode: key.toUpperCase().charCodeAt(0) });
            await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: key.toUpperCase().charCodeAt(0) });
            await sleep(40);
          }
          await sleep(200);
          const t = await page.evaluate(() => window.__bench.take());
          got[side].lat.push(...t.lat);
          got[side].longTasks += t.longTasks;
        }
      }
    }
    await page.evaluate(() => window.__bench.destroy());
    const bare = quantile(got.bare.lat, 0.5);
    console.log(`typing latency, ${(size / 1024).toFixed(0)} KB page, ${rounds} rounds x 3 places x 100 keys per side`);
    console.log('side                       keys   median ms   p95 ms   tasks > 50 ms   median vs bare');
    const label = { ours: 'page editor', crdt: 'page editor, CRDT bound', bare: 'bare ProseMirror' };
    for (const side of ['ours', 'crdt', 'bare']) {
      const g = got[side];
      const med = quantile(g.lat, 0.5);
      console.log(
        `${label[side].padEnd(26)} ${String(g.lat.length).padStart(4)} ${med.toFixed(2).padStart(11)} ${quantile(g.lat, 0.95).toFixed(2).padStart(8)} ${String(g.longTasks).padStart(15)} ${(med / bare).toFixed(2).padStart(15)}x`,
      );
    }
    const ratio = quantile(got.ours.lat, 0.5) / bare;
    console.log(`goal: page editor median <= 1.5x bare: ${ratio <= 1.5 ? 'met' : 'NOT met'} (${ratio.toFixed(2)}x)`);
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
