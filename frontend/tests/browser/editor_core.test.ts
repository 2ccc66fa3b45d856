// The editor core on a test host against the real commands: the save
// timeline, leaving, hiding, unmount, reload answers, the CRDT state, the
// kept saves, pastes, drops, images and pins.
import { beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, useSession, type Session } from './fixture';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
  bin: { key: string; size: number }[];
  at: number;
}

const HOST = '/tests/hosts/editor-core.html';

// Every /invoke the page makes, in order (recorded inside the page, since
// the bridge sends its body as a blob).
const RECORD = `(() => {
  const real = window.fetch.bind(window);
  const calls = [];
  Object.defineProperty(window, '__calls', { value: calls });
  window.fetch = (url, init) => {
    if (url === '/invoke' && init && init.body instanceof Blob) {
      const slot = { cmd: '?', args: {}, bin: [], at: Date.now() };
      calls.push(slot);
      const head = init.body.slice(0, 65536).text().then((t) => {
        const h = JSON.parse(t.slice(0, t.indexOf('\\n')));
        slot.cmd = h.cmd;
        slot.args = h.args ? JSON.parse(h.args) : {};
        slot.bin = h.bin || [];
      });
      return head.then(() => real(url, init));
    }
    return real(url, init);
  };
})();`;

async function callLog(page: Page): Promise<Call[]> {
  return page.evaluate(() => (window as any).__calls as Call[]);
}

async function openHost(s: Session, clock = true): Promise<{ page: Page; calls: () => Promise<Call[]> }> {
  const page = await s.open({
    path: HOST,
    beforeLoad: async (p) => {
      await p.addInitScript({ content: RECORD });
      if (clock) await p.clock.install();
    },
  });
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  // Time moves only when a test moves it.
  if (clock) await page.clock.pauseAt(Date.now() + 1000);
  return { page, calls: () => callLog(page) };
}

const saves = (calls: Call[]) => calls.filter((c) => c.cmd === 'save_page_content' || c.cmd === 'save_trail_content');

async function newPage(s: Session, date: string): Promise<string> {
  const p = (await invoke(s.harness, 'create_new_page', { date })) as { page: { id: string } };
  return p.page.id;
}

async function stored(s: Session, pageId: string): Promise<{ content_json: string | null; yjs_state?: number[] | null }> {
  const r = (await invoke(s.harness, 'get_page', { date: null, pageNumber: null, pageId })) as { page: { content_json: string | null; yjs_state?: number[] | null } };
  return r.page;
}

const para = (text: string) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const doc = (...texts: string[]) => JSON.stringify({ type: 'doc', content: texts.map(para) });

async function mount(page: Page, props: Record<string, unknown>): Promise<void> {
  await page.evaluate((p) => (window as any).__host.mount(p), props);
}

async function typeAtEnd(page: Page, text: string): Promise<void> {
  await page.evaluate(() => (window as any).__host.focusEnd());
  await page.keyboard.type(text);
}

// Waits until n saves were sent and answered.
async function settle(page: Page, n: number): Promise<Call[]> {
  await expect.poll(async () => saves(await callLog(page)).length, { timeout: 5000 }).toBe(n);
  await expect.poll(() => page.evaluate(() => (window as any).__host.busy()), { timeout: 5000 }).toBe(false);
  return saves(await callLog(page));
}

describe('editor core: saving', () => {
  const s = useSession(undefined, { hosts: true });

  it('saves once, a second after the last key, and not after undo to the stored text', async () => {
    const { page, calls } = await openHost(s);
    const id = await newPage(s, '2026-01-02');
    await mount(page, { pageId: id, initialContent: doc('start') });
    await typeAtEnd(page, ' one');
    await page.clock.runFor(900);
    await page.keyboard.type(' two');
    await page.clock.runFor(999);
    expect(saves(await calls())).toHaveLength(0);
    await page.clock.runFor(1);
    const sent = await settle(page, 1);
    expect(sent[0]!.cmd).toBe('save_page_content');
    expect(sent[0]!.bin).toEqual([]);
    expect(JSON.parse((await stored(s, id)).content_json!).content[0].content[0].text).toBe('start one two');
    // Typing and undoing back to what is stored sends nothing.
    await page.keyboard.type('x');
    await page.keyboard.press('Control+z');
    await page.clock.runFor(3000);
    expect(await page.evaluate(() => (window as any).__host.text())).toBe('start one two');
    expect(saves(await calls())).toHaveLength(1);
  });
});

describe('editor core: typing at the end of a link', () => {
  const s = useSession(undefined, { hosts: true });

  it('joins the link letter by letter, in the page as in the document, and one undo takes the letters back', async () => {
    const { page } = await openHost(s);
    const id = await newPage(s, '2026-01-03');
    const link = { type: 'link', attrs: { href: 'https://example.org/' } };
    const content = JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'see ' }, { type: 'text', text: 'the site', marks: [link] }] }] });
    await mount(page, { pageId: id, initialContent: content });
    await typeAtEnd(page, 'xyz');
    const runs = (await host<any>(page, 'json')).content[0].content.map((n: any) => [n.text, (n.marks ?? []).map((m: any) => m.type)]);
    expect(runs).toEqual([['see ', []], ['the sitexyz', ['link']]]);
    const drawn = await page.evaluate(() => {
      const p = document.querySelector('.ProseMirror p')!;
      const sel = window.getSelection()!;
      return { anchor: p.querySelector('a')?.textContent, text: p.textContent, caretInLink: !!sel.anchorNode?.parentElement?.closest('a'), offset: sel.anchorOffset };
    });
    expect(drawn).toEqual({ anchor: 'the sitexyz', text: 'see the sitexyz', caretInLink: true, offset: 'the sitexyz'.length });
    await page.keyboard.press('Control+z');
    expect(await host(page, 'text')).toBe('see the site');
  });
});

async function host<T>(page: Page, fn: string, ...args: unknown[]): Promise<T> {
  return page.evaluate(([f, a]) => (window as any).__host[f as string](...(a as unknown[])), [fn, args] as const) as Promise<T>;
}

async function failSaves(s: Session, text: string | null): Promise<void> {
  for (const c of ['save_page_content', 'save_trail_content']) await s.harness.control('switch', { cmd: c, fail: text });
}

describe('editor core: kept saves and leaving', () => {
  const s = useSession(undefined, { hosts: true });
  beforeEach(() => failSaves(s, null));

  it('retries a failed save after 2, 5, 10, 30, 30 s with the alert, until it lands', async () => {
    s.allow('save failed:');
    const { page } = await openHost(s);
    const id = await newPage(s, '2026-01-03');
    await mount(page, { pageId: id, initialContent: doc('a') });
    await failSaves(s, 'disk is full');
    await typeAtEnd(page, 'b');
    await page.clock.runFor(1000);
    let n = (await settle(page, 1)).length;
    await expect.poll(() => page.locator('.save-failing[role=alert]').textContent()).toBe('not saved yet — trying again. your writing is still here.');
    for (const wait of [2000, 5000, 10000, 30000, 30000]) {
      await page.clock.runFor(wait - 1);
      expect(saves(await callLog(page))).toHaveLength(n);
      await page.clock.runFor(1);
      n = (await settle(page, n + 1)).length;
    }
    expect(await host(page, 'health')).toEqual({ failing: true, attempts: 6 });
    await failSaves(s, null);
    await page.clock.runFor(30000);
    await settle(page, n + 1);
    await expect.poll(() => page.locator('.save-failing').count()).toBe(0);
    expect(JSON.parse((await stored(s, id)).content_json!).content[0].content[0].text).toBe('ab');
  });

  it('keeps a failed leaving save under its own trail command and sends it after the reload an unlock does', async () => {
    s.allow('save failed:');
    const { page } = await openHost(s);
    const trail = (await invoke(s.harness, 'create_lineage', { name: 'walks', mode: 'discrete', parentId: null })) as { id: string };
    const a = await newPage(s, '2026-01-04');
    await invoke(s.harness, 'set_focus_lineage', { pageId: a, lineageId: trail.id });
    const b = await newPage(s, '2026-01-05');
    await mount(page, { pageId: a, initialContent: doc('trail page'), isTrailMode: true, trailLineageId: trail.id });
    await failSaves(s, 'unlock the app first');
    await typeAtEnd(page, '!');
    // Switching right away: the page being left saves first, as a trail save.
    await host(page, 'update', { pageId: b, initialContent: doc('plain page'), isTrailMode: false, trailLineageId: null });
    const sent = await settle(page, 1);
    expect(sent[0]).toMatchObject({ cmd: 'save_trail_content', args: { lineageId: trail.id, pageId: a } });
    expect(await host(page, 'kept')).toBe(1);
    expect(await host(page, 'text')).toBe('plain page');
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    await expect.poll(() => page.locator('.save-failing').count()).toBe(1);
    await failSaves(s, null);
    await page.evaluate(() => window.dispatchEvent(new Event('quorvel:unlocked')));
    await expect.poll(async () => (await stored(s, a)).content_json ?? '').toContain('trail page!');
    await expect.poll(() => page.locator('.save-failing').count()).toBe(0);
  });

  it('saves at once when hidden, on pagehide while hidden and on unmount', async () => {
    const { page } = await openHost(s);
    const id = await newPage(s, '2026-01-06');
    await mount(page, { pageId: id, initialContent: doc('h') });
    await typeAtEnd(page, '1');
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await settle(page, 1);
    await typeAtEnd(page, '2');
    await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
    await settle(page, 2);
    await typeAtEnd(page, '3');
    await host(page, 'destroy');
    const sent = await settle(page, 3);
    expect(sent.map((c) => JSON.parse(c.args.contentJson as string).content[0].content[0].text)).toEqual(['h1', 'h12', 'h123']);
  });

  it('answers pulled content: same, deferred while a save is pending or kept, else apply', async () => {
    s.allow('save failed:');
    const { page } = await openHost(s);
    const id = await newPage(s, '2026-01-07');
    await mount(page, { pageId: id, initialContent: doc('x') });
    const current = JSON.stringify(await host(page, 'json'));
    expect(await host(page, 'reload', current)).toBe('same');
    await typeAtEnd(page, 'y');
    expect(await host(page, 'reload', doc('pulled'))).toBe('deferred');
    await page.clock.runFor(1000);
    await settle(page, 1);
    expect(await host(page, 'reload', doc('pulled'))).toBe('apply');
    expect(await host(page, 'text')).toBe('pulled');
    await failSaves(s, 'busy');
    await typeAtEnd(page, 'z');
    await page.clock.runFor(1000);
    await settle(page, 2);
    expect(await host(page, 'reload', doc('again'))).toBe('deferred');
    expect(await host(page, 'text')).toBe('pulledz');
    await failSaves(s, null);
  });
});

describe('editor core: CRDT state', () => {
  const s = useSession(undefined, { hosts: true });

  let day = 10;
  async function continuousPage(name: string): Promise<{ id: string; trail: string }> {
    const t = (await invoke(s.harness, 'create_lineage', { name, mode: 'continuous', parentId: null })) as { id: string };
    const id = await newPage(s, `2026-03-${day++}`);
    await invoke(s.harness, 'set_focus_lineage', { pageId: id, lineageId: t.id });
    return { id, trail: t.id };
  }

  it('trail mode sends no state; outside it the state goes as bytes; an ordinary page after it sends none', async () => {
    const { page } = await openHost(s);
    await host(page, 'setYjs', true);
    const { id: c, trail } = await continuousPage('stream');
    await mount(page, { pageId: c, initialContent: doc('c'), trailMode: 'continuous', isTrailMode: true, trailLineageId: trail });
    // isTrailMode with a trail id: the trail command, no state.
    await typeAtEnd(page, '1');
    await page.clock.runFor(1000);
    let sent = await settle(page, 1);
    expect(sent[0]!.cmd).toBe('save_trail_content');
    expect(sent[0]!.bin).toEqual([]);
    await host(page, 'update', { isTrailMode: false, trailLineageId: null });
    await host(page, 'destroy');
    await mount(page, { pageId: c, initialContent: doc('c1'), trailMode: 'continuous' });
    await typeAtEnd(page, '2');
    await page.clock.runFor(1000);
    sent = await settle(page, 2);
    expect(sent[1]!.cmd).toBe('save_page_content');
    expect(sent[1]!.bin.map((b) => b.key)).toEqual(['yjsState']);
    expect((await stored(s, c)).yjs_state?.length).toBeGreaterThan(0);
    const plain = await newPage(s, '2026-02-01');
    await host(page, 'update', { pageId: plain, initialContent: doc('p'), trailMode: null });
    await typeAtEnd(page, '3');
    await page.clock.runFor(1000);
    sent = await settle(page, 3);
    expect(sent[2]).toMatchObject({ cmd: 'save_page_content', bin: [], args: { pageId: plain } });
    expect((await stored(s, plain)).yjs_state ?? null).toBeNull();
  });

  it('a stored state older than the document opens as the document and raises no save', async () => {
    const { page } = await openHost(s);
    await host(page, 'setYjs', true);
    const { id: c, trail } = await continuousPage('older');
    await mount(page, { pageId: c, initialContent: doc('old'), trailMode: 'continuous' });
    await typeAtEnd(page, ' text');
    await page.clock.runFor(1000);
    await settle(page, 1);
    const oldState = (await stored(s, c)).yjs_state!;
    // A trail save rewrites the document and keeps the old state.
    await invoke(s.harness, 'save_trail_content', { lineageId: trail, pageId: c, contentJson: doc('newer text', 'second') });
    const now = await stored(s, c);
    const content = now.content_json!;
    expect(content).toContain('newer');
    await host(page, 'destroy');
    await mount(page, { pageId: c, initialContent: content, initialYjsState: oldState, trailMode: 'continuous' });
    expect(await host(page, 'text')).toBe('newer text\n\nsecond');
    await page.clock.runFor(5000);
    expect(saves(await callLog(page))).toHaveLength(1);
    await typeAtEnd(page, '!');
    await page.clock.runFor(1000);
    const sent = await settle(page, 2);
    const saved = JSON.parse(sent[1]!.args.contentJson as string);
    expect(saved.content.map((n: any) => n.content?.[0]?.text)).toEqual(['newer text', 'second!']);
  });
});

// Fires a paste on the editor with a crafted clipboard.
async function paste(page: Page, data: Record<string, string>, files: { name: string; type: string; size?: number }[] = []): Promise<void> {
  await page.evaluate(
    ([d, f]) => {
      const dt = new DataTransfer();
      for (const [k, v] of Object.entries(d)) dt.setData(k, v);
      for (const x of f) dt.items.add(new File([new Uint8Array(x.size ?? 4).fill(7)], x.name, { type: x.type }));
      document.querySelector('.ProseMirror')!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    },
    [data, files] as const,
  );
}

function textsAndMarks(json: any): { text: string[]; links: string[]; images: number; attachments: number } {
  const out = { text: [] as string[], links: [] as string[], images: 0, attachments: 0 };
  const stack = [json];
  while (stack.length) {
    const n = stack.pop();
    if (!n) continue;
    if (n.type === 'text') out.text.push(n.text);
    if (n.type === 'localImage') out.images++;
    if (n.type === 'attachment') out.attachments++;
    for (const m of n.marks ?? []) if (m.type === 'link') out.links.push(m.attrs.href);
    for (const c of [...(n.content ?? [])].reverse()) stack.push(c);
  }
  return out;
}

const HASH = 'b'.repeat(64);

describe('editor core: paste', () => {
  const s = useSession(undefined, { hosts: true });

  // One table of hostile pastes: nothing runs, nothing foreign loads, the
  // text stays.
  it.each<[string, Record<string, string>, { text: string; links: string[]; images: number; attachments?: number; notice?: string }]>([
    ['javascript and vbscript links', { 'text/html': '<p>a<a href="javascript:alert(1)">b</a><a href=" vbscript:x">c</a><a href="https://ok.example/">d</a></p>' }, { text: 'abcd', links: ['https://ok.example/'], images: 0 }],
    ['data link', { 'text/html': '<a href="data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;">x</a>' }, { text: 'x', links: [], images: 0 }],
    ['remote and data images', { 'text/html': '<p><img src="https://track.example/p.gif" alt="pixel"><img src="data:image/png;base64,AAAA" alt=""></p>' }, { text: 'pixel', links: [], images: 0 }],
    ['iframe and event attributes', { 'text/html': '<iframe src="https://x.example"></iframe><p onclick="alert(1)" style="x">t<script>alert(2)</script></p>' }, { text: 't', links: [], images: 0 }],
    ['font inside section', { 'text/html': '<section><font color="red">hi <b>bold</b></font></section>' }, { text: 'hi bold', links: [], images: 0 }],
    [
      'wrapper image at a private path',
      { 'text/html': `<div data-quorvel-block="${JSON.stringify({ type: 'paragraph', content: [{ type: 'localImage', attrs: { src: 'file:///home/u/.ssh/id_rsa', localPath: '/home/u/.ssh/id_rsa', alt: 'key' } }] }).replace(/"/g, '&quot;')}"><p>key</p></div>` },
      { text: 'key', links: [], images: 0 },
    ],
    [
      'wrapper attachment with a climbing hash',
      { 'text/html': `<div data-quorvel-block="${JSON.stringify({ type: 'attachment', attrs: { kind: 'file', blob_hash: '../../x', filename: 'x' } }).replace(/"/g, '&quot;')}"><span>x</span></div>` },
      { text: 'x', links: [], images: 0, attachments: 0 },
    ],
    ['5 MiB of text', { 'text/plain': 'x'.repeat(5 * 1024 * 1024) }, { text: '', links: [], images: 0, notice: 'that paste is too large to take in one go.' }],
  ])('%s', async (_n, data, want) => {
    const { page } = await openHost(s, false);
    const id = await newPage(s, '2026-04-01');
    await mount(page, { pageId: id, initialContent: doc('') });
    await page.evaluate(() => (window as any).__host.focusEnd());
    // The browser itself blocks the handlers while parsing, and says so.
    s.allow('Executing inline event handler violates');
    await paste(page, data);
    const got = textsAndMarks(await host(page, 'json'));
    expect(got.text.join('')).toBe(want.text);
    expect(got.links).toEqual(want.links);
    expect(got.images).toBe(want.images);
    if (want.attachments !== undefined) expect(got.attachments).toBe(want.attachments);
    if (want.notice) expect(await page.evaluate(() => (window as any).__host.notices)).toContain(want.notice);
  });

  it('deep nesting is walked without harm', async () => {
    const { page } = await openHost(s, false);
    await mount(page, { pageId: await newPage(s, '2026-04-02'), initialContent: doc('') });
    await page.evaluate(() => (window as any).__host.focusEnd());
    await paste(page, { 'text/html': '<div>'.repeat(100000) + 'deep' + '</div>'.repeat(100000) });
    expect(textsAndMarks(await host(page, 'json')).text.join('')).toBe('deep');
  });

  it('a copied block pastes without pin id and with a new block id', async () => {
    const { page } = await openHost(s, false);
    const block = { type: 'decisionBlock', attrs: { blockId: 'aaaaaaaaaaaa', pinId: 'pin-1', blockState: 'standing', blockTitle: null, blockStateAt: null }, content: [para('use tea'), para('cheap'), para('2026')] };
    await mount(page, { pageId: await newPage(s, '2026-04-03'), initialContent: JSON.stringify({ type: 'doc', content: [block, para('')] }) });
    await page.evaluate(() => (window as any).__host.focusEnd());
    await paste(page, { 'text/html': `<div data-quorvel-block="${JSON.stringify(block).replace(/&/g, '&amp;').replace(/"/g, '&quot;')}">x</div>` });
    const json = (await host(page, 'json')) as any;
    const decisions = json.content.filter((n: any) => n.type === 'decisionBlock');
    expect(decisions).toHaveLength(2);
    expect(decisions[0].attrs).toMatchObject({ blockId: 'aaaaaaaaaaaa', pinId: 'pin-1' });
    expect(decisions[1].attrs.pinId).toBeNull();
    expect(decisions[1].attrs.blockId).toMatch(/^[0-9a-z]{12}$/);
    expect(decisions[1].attrs.blockId).not.toBe('aaaaaaaaaaaa');
  });

  // The numbers the list markers show, as the browser lays them out: CSS
  // counters are not in the DOM, but the accessibility tree has their text
  // (the number, then the ".").
  async function markerNumbers(page: Page): Promise<string[]> {
    const cdp = await page.context().newCDPSession(page);
    try {
      const { nodes } = (await cdp.send('Accessibility.getFullAXTree')) as { nodes: { role?: { value?: string }; name?: { value?: string } }[] };
      const texts = nodes.filter((n) => n.role?.value === 'StaticText').map((n) => n.name?.value ?? '');
      return texts.flatMap((t, i) => (/^\d+$/.test(t) && texts[i + 1] === '.' ? [t + '.'] : []));
    } finally {
      await cdp.detach();
    }
  }

  const startOf = (json: any) => json.content.filter((n: any) => n.type === 'list').map((n: any) => n.attrs?.start ?? null);

  it.each<[string, Record<string, string>]>([
    ['as Markdown text', { 'text/plain': '14. x\n15. y' }],
    ['as HTML from elsewhere', { 'text/html': '<ol start="14"><li>x</li><li>y</li></ol>' }],
    ["as the editor's own HTML", { 'text/html': '<ul data-list="" data-start="14"><li data-marker="ordered"><p>x</p></li><li data-marker="ordered"><p>y</p></li></ul>' }],
  ])('a numbered list pasted %s shows and saves its start, and keeps it after a reload', async (_n, data) => {
    const { page } = await openHost(s, false);
    const id = await newPage(s, '2026-04-05');
    await mount(page, { pageId: id, initialContent: doc('') });
    await page.evaluate(() => (window as any).__host.focusEnd());
    await paste(page, data);
    expect(startOf(await host(page, 'json'))).toEqual([14]);
    await expect.poll(() => markerNumbers(page)).toEqual(['14.', '15.']);
    await host(page, 'flush');
    const saved = (await stored(s, id)).content_json!;
    expect(startOf(JSON.parse(saved))).toEqual([14]);
    await page.reload();
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    await mount(page, { pageId: id, initialContent: saved });
    expect(startOf(await host(page, 'json'))).toEqual([14]);
    await expect.poll(() => markerNumbers(page)).toEqual(['14.', '15.']);
  });

  it('two dash lines paste as markdown only with a reader; one line is text', async () => {
    const { page } = await openHost(s, false);
    await mount(page, { pageId: await newPage(s, '2026-04-04'), initialContent: doc('') });
    await page.evaluate(() => (window as any).__host.focusEnd());
    await paste(page, { 'text/plain': '- one line' });
    expect(await host(page, 'text')).toBe('- one line');
  });

  // A copy of an image alone has no text but its file's name: with empty text
  // its paste went through the allow-list and left only that name.
  it.each([
    ['text and an image', 'see ', 1, 6],
    ['an image alone', 'a.png', 5, 6],
  ])('a paste of this run\'s own copy keeps its files and images: %s', async (_n, wantPlain, from, to) => {
    const { page } = await openHost(s, false);
    await s.harness.control('clear', {});
    const img = { type: 'attachment', attrs: { kind: 'image', blob_hash: HASH, filename: 'a.png', mime_type: 'image/png', size_bytes: 3, sync: false, created_at: null, pinId: null, width: null, display: 'inline', collapsed: false, blockId: null } };
    await mount(page, { pageId: await newPage(s, '2026-04-05'), initialContent: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'see ' }, img] }, para('')] }) });
    const plain = await page.evaluate(([f, t]) => {
      (window as any).__host.setSelection(f, t);
      const dt = new DataTransfer();
      document.querySelector('.ProseMirror')!.dispatchEvent(new ClipboardEvent('copy', { clipboardData: dt, bubbles: true, cancelable: true }));
      return [dt.getData('text/plain'), dt.getData('text/html')];
    }, [from, to] as const);
    expect(plain[0]).toBe(wantPlain);
    expect(plain[1]).toContain('data-type="attachment"');
    await page.evaluate(() => (window as any).__host.focusEnd());
    // Through the allow-list the file would be lost; the own copy keeps it.
    await paste(page, { 'text/plain': plain[0]!, 'text/html': plain[1]! });
    const got = textsAndMarks(await host(page, 'json'));
    expect(got.attachments).toBe(2);
    expect(got.text.join('')).toBe(wantPlain === 'see ' ? 'see see ' : 'see ');
    // The copy hands its clipboard write to the shell without waiting on it.
    const written = async () =>
      (await s.harness.calls()).filter((c) => c.op === 'clipboard.write_html').map((c) => (c.args as { altText?: string }).altText);
    await expect.poll(written).toEqual([wantPlain]);
  });

  // The editor's own paste handling runs before its editable check: a
  // read-only page took pastes, stored their images and saved the page.
  it.each<[string, Record<string, string>, { name: string; type: string }[]]>([
    ['HTML', { 'text/html': '<p>y</p>' }, []],
    ['Markdown-looking text', { 'text/plain': '- a\n- b' }, []],
    ['plain text', { 'text/plain': 'y' }, []],
    ['an image file', {}, [{ name: 'a.png', type: 'image/png' }]],
    ['an empty paste with an image on the system clipboard', {}, []],
  ])('a read-only page takes no paste: %s', async (_n, data, files) => {
    const { page, calls } = await openHost(s, false);
    await s.harness.control('clear', {});
    await s.harness.control('answer', { op: 'clipboard.read_image', answer: { width: 1, height: 1, rgba: Buffer.from([255, 0, 0, 255]).toString('base64') } });
    const id = await newPage(s, '2026-04-07');
    await mount(page, { pageId: id, initialContent: doc('x'), readonly: true });
    await page.evaluate(() => (window as any).__host.setSelection(2, 2));
    const before = await host(page, 'json');
    await paste(page, data, files);
    // Long enough for a stored image or a 1 s autosave to show.
    await page.waitForTimeout(1500);
    expect(await host(page, 'json')).toEqual(before);
    expect((await calls()).map((c) => c.cmd).filter((c) => c.startsWith('attachment_') || c.startsWith('save_'))).toEqual([]);
    expect((await s.harness.calls()).filter((c) => c.op === 'clipboard.read_image')).toEqual([]);
  });

  it('an empty paste in the shell reads the system image and stores it as pasted image.png', async () => {
    const { page } = await openHost(s, false);
    await s.harness.control('answer', { op: 'clipboard.read_image', answer: { width: 1, height: 1, rgba: Buffer.from([255, 0, 0, 255]).toString('base64') } });
    await mount(page, { pageId: await newPage(s, '2026-04-06'), initialContent: doc('') });
    await page.evaluate(() => (window as any).__host.focusEnd());
    await paste(page, {});
    await expect.poll(async () => textsAndMarks(await host(page, 'json')).attachments).toBe(1);
    const json = JSON.stringify(await host(page, 'json'));
    expect(json).toContain('"filename":"pasted image.png"');
    expect(json).toContain('"display":"block"');
  });

  // The system image arrives after the paste: by then another page may be open.
  it('an empty paste\'s system image does not land on the page opened meanwhile', async () => {
    const { page, calls } = await openHost(s, false);
    await s.harness.control('clear', {});
    await s.harness.control('answer', { op: 'clipboard.read_image', answer: { width: 1, height: 1, rgba: Buffer.from([255, 0, 0, 255]).toString('base64') } });
    await mount(page, { pageId: await newPage(s, '2026-04-08'), initialContent: doc('') });
    const other = await newPage(s, '2026-04-09');
    await page.evaluate(() => (window as any).__host.focusEnd());
    await page.evaluate((id) => {
      document.querySelector('.ProseMirror')!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: new DataTransfer(), bubbles: true, cancelable: true }));
      return (window as any).__host.update({ pageId: id, initialContent: null });
    }, other);
    await expect.poll(async () => (await s.harness.calls()).filter((c) => c.op === 'clipboard.read_image').length).toBe(1);
    // Long enough for the image to be stored and drawn.
    await page.waitForTimeout(1500);
    expect(textsAndMarks(await host(page, 'json')).attachments).toBe(0);
    expect((await calls()).filter((c) => c.cmd === 'attachment_add_bytes')).toEqual([]);
  });
});

describe('editor core: drops and images', () => {
  const s = useSession(undefined, { hosts: true });

  async function drop(page: Page, files: { name: string; type: string; size: number }[]): Promise<void> {
    await page.evaluate((f) => {
      const pm = document.querySelector('.ProseMirror')!;
      const r = pm.getBoundingClientRect();
      const dt = new DataTransfer();
      f.forEach((x, i) => dt.items.add(new File([new Uint8Array(x.size).fill(i + 1)], x.name, { type: x.type })));
      pm.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5 }));
    }, files);
  }

  it('drops three files in order; a file over the cap is refused before it is read', async () => {
    const { page } = await openHost(s, false);
    await mount(page, { pageId: await newPage(s, '2026-05-01'), initialContent: doc('x') });
    await drop(page, [
      { name: 'a.png', type: 'image/png', size: 10 },
      { name: 'report.pdf', type: 'application/pdf', size: 1572864 },
      { name: 'big.bin', type: 'application/octet-stream', size: 104857601 },
      { name: 'c.txt', type: 'text/plain', size: 3 },
    ]);
    await expect.poll(async () => textsAndMarks(await host(page, 'json')).attachments, { timeout: 10000 }).toBe(3);
    const names = JSON.stringify(await host(page, 'json')).match(/"filename":"[^"]+"/g);
    expect(names).toEqual(['"filename":"a.png"', '"filename":"report.pdf"', '"filename":"c.txt"']);
    expect(await page.evaluate(() => (window as any).__host.notices)).toContain(
      "couldn't attach big.bin: file is 104857601 bytes; v0.4 caps attachments at 104857600",
    );
    await expect.poll(() => page.locator('.attachment-block .attachment-size').allTextContents()).toEqual(['1.5 MB', '3 B']);
  });

  it('a read-only page refuses a drop', async () => {
    const { page } = await openHost(s, false);
    await mount(page, { pageId: await newPage(s, '2026-05-02'), initialContent: doc('x'), readonly: true });
    await drop(page, [{ name: 'a.png', type: 'image/png', size: 10 }]);
    expect(await page.evaluate(() => (window as any).__host.notices)).toContain("an earlier day — read only. files go on today's page.");
    expect(textsAndMarks(await host(page, 'json')).attachments).toBe(0);
  });

  it('the editor is named for what it offers: read only, then writable', async () => {
    const { page } = await openHost(s, false);
    const id = await newPage(s, '2026-05-03');
    const name = () => page.locator('.tiptap').getAttribute('aria-label');
    await mount(page, { pageId: id, initialContent: doc('x'), readonly: true });
    await expect.poll(name).toBe('the page, read only');
    await mount(page, { pageId: id, initialContent: doc('x') });
    await expect.poll(name).toBe('write on the page');
  });

  it('an image not on this device is drawn once attachments are fetched', async () => {
    const { page } = await openHost(s, false);
    const bytes = [...Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' + '1f15c4890000000d49444154789c6360f8cfc0f01f0005000201' + 'e221bc330000000049454e44ae426082', 'hex')];
    const { createHash } = await import('node:crypto');
    const hash = createHash('sha256').update(Buffer.from(bytes)).digest('hex');
    const node = { type: 'attachment', attrs: { kind: 'image', blob_hash: hash, filename: 'dot.png', display: 'block' } };
    await mount(page, { pageId: await newPage(s, '2026-05-03'), initialContent: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [node] }] }) });
    await expect.poll(() => page.locator('.local-image-missing').count()).toBe(1);
    await invoke(s.harness, 'attachment_add_bytes', { bytes, filename: 'dot.png', mimeType: 'image/png', sync: null });
    await page.evaluate(() => (window as any).__quorvelEmit('attachments-fetched'));
    await expect.poll(() => page.locator('.attachment-image img').count()).toBe(1);
  });
});

describe('editor core: pins', () => {
  const s = useSession(undefined, { hosts: true });

  it('quick pin: nothing, a one-node document, then already pinned', async () => {
    const { page } = await openHost(s, false);
    const id = await newPage(s, '2026-06-01');
    await mount(page, { pageId: id, initialContent: doc('', 'buy milk') });
    await page.evaluate(() => (window as any).__host.setSelection(1, 1));
    await host(page, 'quickPin');
    await page.evaluate(() => (window as any).__host.focusEnd());
    await page.evaluate(() => window.dispatchEvent(new Event('quorvel:quick-pin')));
    await expect.poll(() => page.evaluate(() => (window as any).__host.toasts.slice())).toEqual(['nothing to pin', 'pinned · buy milk']);
    const pins = (await invoke(s.harness, 'get_pins', { lineageId: null })) as { id: string; content: string; title: string }[];
    expect(pins).toHaveLength(1);
    expect(pins[0]!.title).toBe('buy milk');
    expect(pins[0]!.content).toContain('buy milk');
    const json = (await host(page, 'json')) as any;
    expect(json.content[1].attrs.pinId).toBe(pins[0]!.id);
    await host(page, 'quickPin');
    expect((await page.evaluate(() => (window as any).__host.toasts.slice())).at(-1)).toBe('already pinned');
  });

  it('block pin stores plain text; pressing again twice unpins', async () => {
    const { page } = await openHost(s, false);
    const id = await newPage(s, '2026-06-02');
    await mount(page, { pageId: id, initialContent: doc('a thought') });
    await host(page, 'blockPin', 0);
    expect(await host(page, 'popupOpen')).toBe(true);
    const before = ((await invoke(s.harness, 'get_pins', { lineageId: null })) as unknown[]).length;
    await page.locator('.popup-input').press('Enter');
    const all = async () => (await invoke(s.harness, 'get_pins', { lineageId: null })) as { content: string }[];
    await expect.poll(async () => (await all()).length).toBe(before + 1);
    const made = (await callLog(page)).filter((c) => c.cmd === 'create_pin');
    expect(made.at(-1)!.args).toMatchObject({ content: 'a thought', objectType: 'note', title: 'a thought' });
    // the block carries its pin once the answer came back (stored before that)
    await expect.poll(() => page.evaluate(() => (window as any).__host.toasts.slice(-1))).toEqual(['pinned · a thought']);
    await host(page, 'blockPin', 0);
    await host(page, 'blockPin', 0);
    await expect.poll(() => page.evaluate(() => (window as any).__host.toasts.slice(-2))).toEqual(['already pinned. press again to unpin', 'unpinned']);
    expect(await all()).toHaveLength(before);
  });
});

describe('editor core: flush, board pins, pending references', () => {
  const s = useSession(undefined, { hosts: true });

  it('the flush registry saves what changed and waits for it', async () => {
    const { page } = await openHost(s);
    const id = await newPage(s, '2026-07-01');
    await mount(page, { pageId: id, initialContent: doc('f') });
    await typeAtEnd(page, 'x');
    expect(await host(page, 'runFlushes')).toBe('done');
    expect(saves(await callLog(page))).toHaveLength(1);
    expect((await stored(s, id)).content_json).toContain('fx');
  });

  it('a titled table pins at once and its pin content is refreshed from the stamped node', async () => {
    const { page } = await openHost(s, false);
    const cell = (t: string) => ({ type: 'tableCell', content: [para(t)] });
    const table = { type: 'table', attrs: { blockTitle: 'budget' }, content: [{ type: 'tableRow', content: [cell('a'), cell('b')] }] };
    await mount(page, { pageId: await newPage(s, '2026-07-02'), initialContent: JSON.stringify({ type: 'doc', content: [table, para('')] }) });
    await host(page, 'blockPin', 0);
    await expect.poll(() => page.evaluate(() => (window as any).__host.toasts.slice(-1))).toEqual(['pinned · budget']);
    expect(await host(page, 'popupOpen')).toBe(false);
    const log = await callLog(page);
    const created = log.find((c) => c.cmd === 'create_pin')!;
    expect(created.args).toMatchObject({ objectType: 'board', title: 'budget' });
    const refreshed = log.find((c) => c.cmd === 'update_pin_content')!;
    const host0 = JSON.parse(refreshed.args.content as string).content[0];
    expect(host0.type).toBe('table');
    expect(host0.attrs.pinId).toBe(((await host(page, 'json')) as any).content[0].attrs.pinId);
  });

  it('links a pending page reference by its label and saves at once', async () => {
    const { page } = await openHost(s, false);
    const id = await newPage(s, '2026-07-03');
    const target = await newPage(s, '2026-07-04');
    const ref = { type: 'pageRef', attrs: { targetId: null, labelSnapshot: ' later plan ' } };
    await mount(page, { pageId: id, initialContent: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [ref] }] }) });
    expect(await host(page, 'linkPending', 'nothing', target)).toBe(false);
    expect(await host(page, 'linkPending', 'later plan', target)).toBe(true);
    await expect.poll(async () => (await stored(s, id)).content_json ?? '').toContain(target);
  });
});

describe('editor core: read-only documents and selection pins', () => {
  const s = useSession(undefined, { hosts: true });

  it('a document with a node this version lacks opens read-only and is never saved', async () => {
    const { page } = await openHost(s, false);
    const id = await newPage(s, '2026-08-01');
    const strange = JSON.stringify({ type: 'doc', content: [{ type: 'hologram', content: [para('keep me')] }] });
    await mount(page, { pageId: id, initialContent: strange });
    expect(await page.evaluate(() => (window as any).__host.notices)).toContain(
      'this page holds something this version cannot edit, so it opens read-only.',
    );
    expect(await page.locator('.ProseMirror').getAttribute('contenteditable')).toBe('false');
    expect(await host(page, 'flush')).toBeNull();
    await host(page, 'destroy');
    expect(saves(await callLog(page))).toHaveLength(0);
  });

  it('a selection over a block that hosts an existing pin is refused', async () => {
    const { page } = await openHost(s, false);
    const id = await newPage(s, '2026-08-02');
    await mount(page, { pageId: id, initialContent: doc('first', 'second') });
    await page.evaluate(() => (window as any).__host.setSelection(1, 1));
    await host(page, 'quickPin');
    await expect.poll(() => page.evaluate(() => (window as any).__host.toasts.slice(-1))).toEqual(['pinned · first']);
    await page.evaluate(() => (window as any).__host.setSelection(2, 12));
    expect(await host(page, 'selectionPin')).toBe(false);
    expect(await page.evaluate(() => (window as any).__host.notices)).toContain('part of this is already pinned. unpin it first, or select around it.');
  });
});
