// Charts on a test host against the real commands: each kind drawn as SVG
// under the page's policy, hostile labels drawn as their text, the renderer
// fetched only once a chart is shown, a tone change redrawing, the builder's
// save and cancel. With QUORVEL_CHART_SHOTS naming a folder, one more step
// saves a picture of each kind in the cream and dark tones there, to look at.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, useSession, type Session } from './fixture';

const HOST = '/tests/hosts/charts.html';

const flowchart = {
  type: 'chart',
  attrs: {
    kind: 'flowchart',
    source: {
      direction: 'TB',
      nodes: [
        { id: 'a', label: 'say "hi" & <script>alert(1)</script>', shape: 'rect' },
        { id: 'b', label: "%%{init: {'theme':'dark'}}%% x", shape: 'diamond' },
        { id: 'c', label: 'click a call b()', shape: 'circle' },
      ],
      edges: [
        { from: 'a', to: 'b', label: '-->' },
        { from: 'b', to: 'c', label: '<img src=x onerror=alert(1)>' },
      ],
    },
  },
};
const mindmap = {
  type: 'chart',
  attrs: { kind: 'mindmap', source: { central: 'week', branches: [{ id: 'b1', label: 'buy (milk)', children: [{ id: 'b2', label: 'fish', children: [] }] }] } },
};
const timeline = {
  type: 'chart',
  attrs: { kind: 'timeline', source: { title: 'day', events: [{ date: '12:00', label: 'c: d', kind: 'event' }, { date: '13:00', label: 'done', kind: 'milestone' }] } },
};
const doc = (...blocks: unknown[]) => ({ type: 'doc', content: [...blocks, { type: 'paragraph' }] });

async function openHost(s: Session): Promise<{ page: Page; fetched: string[] }> {
  const fetched: string[] = [];
  const page = await s.open({ path: HOST, beforeLoad: async (p) => void p.on('request', (r) => fetched.push(r.url())) });
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  return { page, fetched };
}

async function newPage(s: Session): Promise<string> {
  const p = (await invoke(s.harness, 'create_new_page', { date: '2026-03-02' })) as { page: { id: string } };
  return p.page.id;
}

const mermaidFetched = (urls: string[]) => urls.some((u) => /mermaid/i.test(u));

describe('charts', () => {
  const s = useSession(undefined, { hosts: true });

  it('draws every kind as SVG, labels as text, and loads the renderer only for a chart', async () => {
    const { page, fetched } = await openHost(s);
    const id = await newPage(s);
    await page.evaluate(([pid, d]) => (window as any).__host.mount(pid, d), [id, doc({ type: 'paragraph', content: [{ type: 'text', text: 'no charts' }] })] as const);
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as any).__host.rendererRequested())).toBe(false);
    expect(mermaidFetched(fetched)).toBe(false);

    await page.evaluate(([pid, d]) => (window as any).__host.mount(pid, d), [id, doc(flowchart, mindmap, timeline)] as const);
    await page.waitForFunction(() => document.querySelectorAll('.chart-render svg').length === 3, undefined, { timeout: 30000 });
    expect(mermaidFetched(fetched)).toBe(true);

    const seen = await page.evaluate(() => {
      const blocks = Array.from(document.querySelectorAll<HTMLElement>('.chart-block'));
      return {
        kinds: blocks.map((b) => b.dataset.kind),
        ids: Array.from(document.querySelectorAll('.chart-render svg')).map((n) => n.id),
        foreign: document.querySelectorAll('foreignObject').length,
        scripts: document.querySelectorAll('.chart-render script').length,
        handlers: Array.from(document.querySelectorAll('.chart-render *')).filter((e) => Array.from(e.attributes).some((a) => a.name.startsWith('on'))).length,
        texts: blocks.map((b) => Array.from(b.querySelectorAll('svg text')).map((t) => t.textContent).join(' ').replace(/\s+/g, ' ')),
        tone: document.documentElement.dataset.tone,
      };
    });
    expect(seen.kinds).toEqual(['flowchart', 'mindmap', 'timeline']);
    for (const i of seen.ids) expect(i).toMatch(/^chart-\d+$/);
    expect(seen.foreign).toBe(0);
    expect(seen.scripts).toBe(0);
    expect(seen.handlers).toBe(0);
    expect(seen.texts[0]).toContain('say "hi" &');
    expect(seen.texts[0]).toContain("{init: {'theme':'dark'}}");
    expect(seen.texts[0]).not.toContain('&quot;');
    expect(seen.texts[1]).toContain('buy (milk)');
    // Every mind map label sits inside its shape, quoted ones too.
    const outside = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.chart-block[data-kind="mindmap"] .mindmap-node')).flatMap((n) => {
        const shape = n.querySelector(':scope > circle, :scope > rect, :scope > path')!.getBoundingClientRect();
        const text = n.querySelector('text')!.getBoundingClientRect();
        return text.left >= shape.left - 1 && text.right <= shape.right + 1 ? [] : [n.textContent];
      }),
    );
    expect(outside).toEqual([]);
    expect(seen.texts[2]).toContain('12:00');
    expect(seen.texts[2]).toMatch(/c: ?d/);
    expect(seen.tone).toBe('cream');
  });

  it('draws again on a tone change, and bad sources show their placeholders untouched', async () => {
    const { page } = await openHost(s);
    const id = await newPage(s);
    const empty = { type: 'chart', attrs: { kind: 'flowchart', source: null } };
    const huge = { type: 'chart', attrs: { kind: 'mindmap', source: { central: 'x'.repeat(60000), branches: [] } } };
    await page.evaluate(([pid, d]) => (window as any).__host.mount(pid, d), [id, doc(flowchart, empty, huge)] as const);
    await page.waitForFunction(() => document.querySelectorAll('.chart-render svg').length === 1, undefined, { timeout: 30000 });
    const first = await page.evaluate(() => {
      const svg = document.querySelector('.chart-render svg')!;
      (svg as any).__old = true;
      return svg.id;
    });
    await page.evaluate(() => document.documentElement.setAttribute('data-tone', 'dark'));
    await page.waitForFunction((old) => {
      const svg = document.querySelector('.chart-render svg');
      return svg && svg.id !== old && !(svg as any).__old;
    }, first);
    await page.waitForFunction(() => document.querySelectorAll('.chart-render .chart-placeholder:not(.chart-pending)').length === 2);
    // the glyph is the page's own diamond icon, then the text
    const placeholders = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.chart-render')).map((b) => {
        const ph = b.querySelector('.chart-placeholder');
        return `${ph?.querySelector('svg.icon')?.getAttribute('data-icon') ?? ''}:${ph?.textContent ?? ''}`;
      }),
    );
    expect(placeholders.slice(1)).toEqual(['diamond:empty chart', 'diamond:chart needs more detail']);
    const stored = await page.evaluate(() => (window as any).__host.json());
    expect(stored.content[1].attrs.source).toBeNull();
    expect(stored.content[2].attrs.source).toEqual(huge.attrs.source);
    // the renderer's error box does not stay behind
    expect(await page.evaluate(() => document.querySelectorAll('body > [id^="dchart-"]').length)).toBe(0);
  });

  it('opens the builder on a click; save writes the source and title, cancel writes nothing', async () => {
    const { page } = await openHost(s);
    const id = await newPage(s);
    await page.evaluate(([pid, d]) => (window as any).__host.mount(pid, d), [id, doc(flowchart)] as const);
    await page.waitForSelector('.chart-render svg', { timeout: 30000 });

    await page.click('.chart-render');
    await page.waitForSelector('[data-testid="title-input"]');
    await page.fill('[data-testid="title-input"]', '  plan  ');
    await page.click('button:has-text("+ add node")');
    expect(await page.locator('[data-testid="node-card"]').count()).toBe(4);
    await page.click('button[aria-label="remove node"] >> nth=0');
    await page.waitForSelector('.builder-preview svg, [data-testid="builder-preview"] svg', { timeout: 30000 });
    await page.click('button:has-text("save")');
    await page.waitForFunction(() => !document.querySelector('[data-testid="title-input"]'));
    const after = await page.evaluate(() => (window as any).__host.json().content[0].attrs);
    expect(after.blockTitle).toBe('plan');
    expect(after.source.nodes.map((n: { id: string }) => n.id).slice(0, 2)).toEqual(['b', 'c']);
    expect(after.source.nodes).toHaveLength(3);
    // the removed node's edge went with it
    expect(after.source.edges.every((e: { from: string; to: string }) => e.from !== 'a' && e.to !== 'a')).toBe(true);

    await page.click('.chart-render');
    await page.waitForSelector('[data-testid="title-input"]');
    await page.click('[role="radio"]:has-text("timeline")');
    await page.waitForSelector('[data-testid="save-hint"]');
    expect(await page.textContent('[data-testid="save-hint"]')).toBe('every event needs a date');
    expect(await page.locator('button:has-text("save")').isDisabled()).toBe(true);
    await page.click('button:has-text("cancel")');
    await page.waitForFunction(() => !document.querySelector('[data-testid="title-input"]'));
    const unchanged = await page.evaluate(() => (window as any).__host.json().content[0].attrs);
    expect(unchanged).toEqual(after);
  });

  it.skipIf(!process.env.QUORVEL_CHART_SHOTS)('saves a picture of each kind in cream and dark', async () => {
    const dir = process.env.QUORVEL_CHART_SHOTS!;
    mkdirSync(dir, { recursive: true });
    const { page } = await openHost(s);
    const id = await newPage(s);
    const everyday = {
      flowchart: {
        type: 'chart',
        attrs: {
          kind: 'flowchart',
          source: {
            direction: 'TB',
            nodes: [
              { id: 'a', label: 'wake up', shape: 'rounded' },
              { id: 'b', label: 'walk or run?', shape: 'diamond' },
              { id: 'c', label: 'a long slow walk along the river', shape: 'rect' },
              { id: 'd', label: 'run', shape: 'rect' },
              { id: 'e', label: 'say "hi" & eat', shape: 'circle' },
            ],
            edges: [
              { from: 'a', to: 'b', label: '' },
              { from: 'b', to: 'c', label: 'tired' },
              { from: 'b', to: 'd', label: 'fresh' },
              { from: 'c', to: 'e', label: '' },
              { from: 'd', to: 'e', label: '' },
            ],
          },
        },
      },
      mindmap: {
        type: 'chart',
        attrs: {
          kind: 'mindmap',
          source: {
            central: 'this week',
            branches: [
              { id: 'm1', label: 'work', children: [{ id: 'm2', label: 'review the draft', children: [] }, { id: 'm3', label: 'plan', children: [] }] },
              { id: 'm4', label: 'home', children: [{ id: 'm5', label: 'buy (milk)', children: [] }, { id: 'm6', label: 'fix the tap', children: [] }] },
              { id: 'm7', label: 'friends & family', children: [] },
            ],
          },
        },
      },
      timeline: {
        type: 'chart',
        attrs: {
          kind: 'timeline',
          source: {
            title: 'the move',
            events: [
              { date: 'march', label: 'found the flat', kind: 'event' },
              { date: '12:00', label: 'c: d', kind: 'event' },
              { date: 'april', label: 'signed the lease', kind: 'milestone' },
              { date: 'june', label: 'moved in', kind: 'milestone' },
            ],
          },
        },
      },
    };
    for (const tone of ['cream', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-tone', t), tone);
      for (const [kind, block] of Object.entries(everyday)) {
        await page.evaluate(([pid, d]) => (window as any).__host.mount(pid, d), [id, doc(block)] as const);
        await page.waitForSelector('.chart-render svg', { timeout: 30000 });
        await page.locator('.chart-block').first().screenshot({ path: join(dir, `${kind}-${tone}.png`) });
      }
    }
  });
});
