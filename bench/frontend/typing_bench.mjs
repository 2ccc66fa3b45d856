// Typing latency in the page editor against a bare ProseMirror view with
// the same schema and document (base keymap and history only), in Debian's
// chromium through the page harness. Rounds of 100 keys typed by CDP every
// 40 ms at the start, middle and end of a ~50 KB page with 40 references and
// five charts, alternating sides; goals: the page editor's median at most
// 1.5x the bare one, the editor frame's at most 1.2x the page editor's, and
// no chart drawn again while typing. Also reports p95 and tasks over 50 ms,
// a row with the CRDT document bound, and the time to draw the five charts
// when the frame opens (the first open also fetches the chart renderer).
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
    // Real targets for the references: pages on other days and pins.
    const targets = { pages: [], pins: [] };
    for (let i = 0; i < 20; i++) {
      const b = await harness.invoke('create_new_page', { date: `2025-12-${String(i + 1).padStart(2, '0')}` });
      targets.pages.push(b.page.id);
      const pin = await harness.invoke('create_pin', { lineageId: null, sourcePageId: b.page.id, objectType: 'note', content: `note ${i}`, title: `note ${i}` });
      targets.pins.push(pin.id);
    }
    await page.evaluate((t) => window.__bench.setTargets(t), targets);
    const size = await page.evaluate(() => window.__bench.size());
    // The first open fetches the renderer; later opens only draw.
    const firstOpen = await page.evaluate((id) => window.__bench.openFrame(id), pageId);
    const opens = [];
    for (let i = 0; i < 5; i++) opens.push((await page.evaluate((id) => window.__bench.openFrame(id), pageId)).chartsMs);
    const sides = ['ours', 'bare', 'crdt', 'frame'];
    const got = Object.fromEntries(sides.map((s) => [s, { lat: [], longTasks: 0, chartDraws: 0 }]));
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
          got[side].chartDraws += t.chartDraws;
        }
      }
    }
    await page.evaluate(() => window.__bench.destroy());
    const bare = quantile(got.bare.lat, 0.5);
    console.log(`typing latency, ${(size / 1024).toFixed(0)} KB page, ${rounds} rounds x 3 places x 100 keys per side`);
    console.log('side                       keys   median ms   p95 ms   tasks > 50 ms   median vs bare   charts drawn');
    const label = { ours: 'page editor', crdt: 'page editor, CRDT bound', frame: 'editor frame', bare: 'bare ProseMirror' };
    for (const side of ['ours', 'crdt', 'frame', 'bare']) {
      const g = got[side];
      const med = quantile(g.lat, 0.5);
      console.log(
        `${label[side].padEnd(26)} ${String(g.lat.length).padStart(4)} ${med.toFixed(2).padStart(11)} ${quantile(g.lat, 0.95).toFixed(2).padStart(8)} ${String(g.longTasks).padStart(15)} ${(med / bare).toFixed(2).padStart(15)}x ${String(g.chartDraws).padStart(14)}`,
      );
    }
    console.log(`five charts drawn on opening the frame: first open ${firstOpen.chartsMs.toFixed(0)} ms (renderer fetched; the draw counter saw ${firstOpen.draws}), later opens median ${quantile(opens, 0.5).toFixed(0)} ms (${opens.map((v) => v.toFixed(0)).join(', ')})`);
    const ratio = quantile(got.ours.lat, 0.5) / bare;
    console.log(`goal: page editor median <= 1.5x bare: ${ratio <= 1.5 ? 'met' : 'NOT met'} (${ratio.toFixed(2)}x)`);
    const frameRatio = quantile(got.frame.lat, 0.5) / quantile(got.ours.lat, 0.5);
    console.log(`goal: editor frame median <= 1.2x page editor: ${frameRatio <= 1.2 ? 'met' : 'NOT met'} (${frameRatio.toFixed(2)}x)`);
    console.log(`goal: no chart drawn by typing: ${got.frame.chartDraws === 0 ? 'met' : 'NOT met'} (${got.frame.chartDraws} draws)`);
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
