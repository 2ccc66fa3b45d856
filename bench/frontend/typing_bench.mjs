// Typing latency in the editor frame (bare, and with the properties and
// callbacks the page view gives it) and in the page editor alone against a
// bare ProseMirror view over the basic schema holding the same text as
// paragraphs (base keymap and history only), in Debian's chromium through
// the page harness. Rounds of 100 keys typed by CDP every 40 ms at the
// start, middle and end of a ~50 KB page with 40 references and five
// charts, the sides interleaved and their order alternating; latency runs
// from keydown to the DOM updated and laid out. Goals: the frame's median
// and p95 at most 1.5x the bare view's, with and without the page view's
// callbacks, and no chart drawn again while typing; the page view's word
// count must equal the whole page's after every round. Also reports what
// the page view's callbacks cost per key (the page as JSON and counted
// whole, as before, against the count kept per block), tasks over 50 ms, a
// row with the CRDT document bound, and the time to draw the five charts
// when the frame opens (the first open also fetches the chart renderer).
// Every side's typed text is checked.
//
//   node bench/frontend/typing_bench.mjs --harness BIN [--rounds N] [--profile SIDE]
//
// --harness is quorvel_page_harness; --profile frame|page|core|bare builds the
// page unminified, types one more round on that side under the CPU profiler
// and prints the functions taking the most time of their own.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildPage, chromium, frontend, option, quantile, sleep, startHarness } from './common.mjs';

const harnessBin = option('--harness', '');
const rounds = Number(option('--rounds', '3'));
const profileSide = option('--profile', '');
const places = option('--places', 'start,middle,end').split(',');
if (!harnessBin || (profileSide && !['frame', 'page', 'core', 'bare', 'crdt'].includes(profileSide))) {
  console.error('usage: typing_bench.mjs --harness BIN [--rounds N] [--profile frame|page|core|crdt|bare]');
  process.exit(2);
}
const KEYS = 100;
const typed = Array.from({ length: KEYS }, (_, k) => String.fromCharCode(97 + (k % 26))).join('');

async function typeKeys(page, cdp) {
  for (let k = 0; k < KEYS; k++) {
    const key = typed[k];
    const code = `Key${key.toUpperCase()}`;
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key, code, text: key, windowsVirtualKeyCode: key.toUpperCase().charCodeAt(0) });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: key.toUpperCase().charCodeAt(0) });
    await sleep(40);
  }
  await sleep(200);
  const t = await page.evaluate((n) => window.__bench.take(n), KEYS);
  if (t.text !== typed) throw new Error(`the keys did not land as typed: ${JSON.stringify(t.text)}`);
  return t;
}

// Self and total time per function over a CPU profile (idle left out),
// largest self time first.
function functionTimes(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const keyOf = (n) => {
    const f = n.callFrame;
    const file = f.url.split('/').pop();
    return `${f.functionName || '(anonymous)'} ${file ? `${file}:${f.lineNumber + 1}` : ''}`.trim();
  };
  const self = new Map();
  const total = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const ms = (dt[i + 1] ?? 0) / 1000;
    const key = keyOf(n);
    if (key === '(idle)') continue;
    self.set(key, (self.get(key) ?? 0) + ms);
    const seen = new Set();
    for (let id = n.id; id !== undefined; id = parent.get(id)) {
      const k = keyOf(byId.get(id));
      if (seen.has(k)) continue;
      seen.add(k);
      total.set(k, (total.get(k) ?? 0) + ms);
    }
  }
  // Who calls each function, by the time spent under those calls.
  const nodeTotal = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const ms = (dt[i + 1] ?? 0) / 1000;
    for (let id = profile.samples[i]; id !== undefined; id = parent.get(id)) nodeTotal.set(id, (nodeTotal.get(id) ?? 0) + ms);
  }
  const callers = new Map();
  for (const n of profile.nodes) {
    const up = parent.get(n.id);
    if (up === undefined || !nodeTotal.get(n.id)) continue;
    const k = keyOf(n);
    const m = callers.get(k) ?? new Map();
    const pk = keyOf(byId.get(up));
    m.set(pk, (m.get(pk) ?? 0) + nodeTotal.get(n.id));
    callers.set(k, m);
  }
  return [...self].sort((a, b) => b[1] - a[1]).map(([k, v]) => [k, v, total.get(k) ?? v, [...(callers.get(k) ?? [])].sort((a, b) => b[1] - a[1]).slice(0, 3)]);
}

async function main() {
  const scratch = mkdtempSync(join(tmpdir(), 'quorvel-typing-bench-'));
  const pageDir = join(scratch, 'page');
  await buildPage(pageDir, { minify: !profileSide });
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
    const sides = ['frame', 'page', 'core', 'crdt', 'bare'];
    const got = Object.fromEntries(sides.map((s) => [s, { lat: [], longTasks: 0, chartDraws: 0 }]));
    for (let r = 0; r < rounds; r++) {
      for (const where of places) {
        // Alternate which side goes first.
        const order = r % 2 ? [...sides].reverse() : sides;
        for (const side of order) {
          await page.evaluate(([s, id, w]) => window.__bench.mount(s, id, w), [side, pageId, where]);
          const t = await typeKeys(page, cdp);
          if (side === 'page') {
            const w = await page.evaluate(() => window.__bench.pageWords());
            if (w.kept !== w.whole) throw new Error(`the page view counts ${w.kept} words, the page holds ${w.whole}`);
          }
          got[side].lat.push(...t.lat);
          got[side].longTasks += t.longTasks;
          got[side].chartDraws += t.chartDraws;
        }
      }
    }
    await page.evaluate(([id, w]) => window.__bench.mount('page', id, w), [pageId, 'middle']);
    const cost = await page.evaluate((n) => window.__bench.callbackCost(n), 200);
    let profiled = null;
    if (profileSide) {
      await page.evaluate(([s, id, w]) => window.__bench.mount(s, id, w), [profileSide, pageId, places[Math.floor(places.length / 2)]]);
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
      await cdp.send('Profiler.start');
      await typeKeys(page, cdp);
      profiled = (await cdp.send('Profiler.stop')).profile;
    }
    await page.evaluate(() => window.__bench.destroy());
    const label = { frame: 'editor frame', page: 'frame as the page view', core: 'page editor', crdt: 'page editor, CRDT bound', bare: 'bare ProseMirror (basic)' };
    if (rounds > 0) {
      const bare = got.bare;
      const bareMed = quantile(bare.lat, 0.5);
      const bareP95 = quantile(bare.lat, 0.95);
      console.log(`typing latency, ${(size / 1024).toFixed(0)} KB page, ${rounds} rounds x ${places.length} places x ${KEYS} keys per side`);
      console.log('side                       keys   median ms   p95 ms   tasks > 50 ms   median vs bare   p95 vs bare   charts drawn');
      for (const side of sides) {
        const g = got[side];
        const med = quantile(g.lat, 0.5);
        const p95 = quantile(g.lat, 0.95);
        console.log(
          `${label[side].padEnd(26)} ${String(g.lat.length).padStart(4)} ${med.toFixed(2).padStart(11)} ${p95.toFixed(2).padStart(8)} ${String(g.longTasks).padStart(15)} ${(med / bareMed).toFixed(2).padStart(15)}x ${(p95 / bareP95).toFixed(2).padStart(12)}x ${String(g.chartDraws).padStart(14)}`,
        );
      }
      console.log(`five charts drawn on opening the frame: first open ${firstOpen.chartsMs.toFixed(0)} ms (renderer fetched; the draw counter saw ${firstOpen.draws}), later opens median ${quantile(opens, 0.5).toFixed(0)} ms (${opens.map((v) => v.toFixed(0)).join(', ')})`);
      const medRatio = quantile(got.frame.lat, 0.5) / bareMed;
      const p95Ratio = quantile(got.frame.lat, 0.95) / bareP95;
      console.log(`goal: editor frame median <= 1.5x bare: ${medRatio <= 1.5 ? 'met' : 'NOT met'} (${medRatio.toFixed(2)}x)`);
      console.log(`goal: editor frame p95 <= 1.5x bare: ${p95Ratio <= 1.5 ? 'met' : 'NOT met'} (${p95Ratio.toFixed(2)}x)`);
      const pageMed = quantile(got.page.lat, 0.5) / bareMed;
      const pageP95 = quantile(got.page.lat, 0.95) / bareP95;
      console.log(`goal: frame as the page view median <= 1.5x bare: ${pageMed <= 1.5 ? 'met' : 'NOT met'} (${pageMed.toFixed(2)}x)`);
      console.log(`goal: frame as the page view p95 <= 1.5x bare: ${pageP95 <= 1.5 ? 'met' : 'NOT met'} (${pageP95.toFixed(2)}x)`);
      console.log(`goal: no chart drawn by typing: ${got.frame.chartDraws === 0 ? 'met' : 'NOT met'} (${got.frame.chartDraws} draws)`);
    }
    console.log(`the page view's callbacks per key, 200 keys applied to the state: the page as JSON and counted whole ${cost.wholeMs.toFixed(3)} ms, counted per block ${cost.keptMs.toFixed(3)} ms`);
    if (profiled) {
      const rows = functionTimes(profiled);
      const busy = rows.reduce((a, [, v]) => a + v, 0);
      console.log(`\nprofile, ${label[profileSide]}, ${KEYS} keys, ${busy.toFixed(0)} ms busy: self and total ms by function`);
      for (const [name, ms, all, from] of rows.slice(0, 50)) {
        console.log(`${ms.toFixed(1).padStart(8)} ${all.toFixed(1).padStart(8)}  ${name}`);
        for (const [c, v] of from) console.log(`${''.padStart(19)}  ${v.toFixed(1).padStart(6)} from ${c}`);
      }
      console.log('\nlargest totals:');
      for (const [name, ms, all] of [...rows].sort((a, b) => b[2] - a[2]).slice(0, 50)) console.log(`${ms.toFixed(1).padStart(8)} ${all.toFixed(1).padStart(8)}  ${name}`);
    }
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
