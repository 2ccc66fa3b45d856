// The block keys of the page editor, on a bare editor over the live list:
// (document, caret, key) -> (document, caret). Documents are written with
// "▮" where the caret is; the host reads them back in a short form.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useSession } from './fixture';

type J = Record<string, unknown>;
const t = (s: string): J[] => (s ? [{ type: 'text', text: s }] : []);
const p = (s = ''): J => ({ type: 'paragraph', content: t(s) });
const li = (marker: string, ...content: J[]): J => ({ type: 'listItem', attrs: { marker: marker.replace('+', ''), checked: marker.endsWith('+') }, content });
const list = (...items: J[]): J => ({ type: 'list', content: items });
const quote = (...c: J[]): J => ({ type: 'blockquote', content: c });
const recipe = (...c: J[]): J => ({ type: 'recipeBlock', content: c });
const decision = (...c: J[]): J => ({ type: 'decisionBlock', content: c });
const pair = (q: string, a: string): J => ({ type: 'qaPair', content: [p(q), p(a)] });
const qa = (...pairs: J[]): J => ({ type: 'qaBlock', content: pairs });
const code = (s: string): J => ({ type: 'codeBlock', content: t(s) });
const cell = (s: string): J => ({ type: 'tableCell', content: [p(s)] });
const table = (...rows: string[][]): J => ({ type: 'table', content: rows.map((r) => ({ type: 'tableRow', content: r.map(cell) })) });
const doc = (...c: J[]): J => ({ type: 'doc', content: c });

interface Dump {
  doc: string;
  selected: string | null;
  focus: string;
}

async function mount(page: Page, d: J): Promise<Dump> {
  return page.evaluate((x) => (window as any).__blocks.mount(x), d);
}
const dump = (page: Page): Promise<Dump> => page.evaluate(() => (window as any).__blocks.dump());

describe('editor blocks', () => {
  const s = useSession(undefined, { hosts: true });
  const open = async () => {
    const page = await s.open({ path: '/tests/hosts/blocks.html' });
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    return page;
  };

  const keyTable: [string, J, string[], string, string?][] = [
    // lists
    ['Enter on an empty last item of a top-level list leaves the list as a paragraph', doc(list(li('bullet', p('a')), li('bullet', p('▮')))), ['Enter'], 'list(li[bullet](p(a))) p(▮) p()'],
    ['Enter on an empty middle item splits the list around a paragraph', doc(list(li('bullet', p('a')), li('ordered', p('▮')), li('bullet', p('c')))), ['Enter'], 'list(li[bullet](p(a))) p(▮) list(li[bullet](p(c))) p()'],
    [
      'a list with a start split around a paragraph keeps it on its upper part',
      doc({ type: 'list', attrs: { start: 14 }, content: [li('ordered', p('a')), li('ordered', p('▮')), li('ordered', p('c'))] }),
      ['Enter'],
      'list[start=14](li[ordered](p(a))) p(▮) list(li[ordered](p(c))) p()',
    ],
    [
      'a list with a start whose empty first item leaves keeps it',
      doc({ type: 'list', attrs: { start: 14 }, content: [li('ordered', p('▮')), li('ordered', p('b'))] }),
      ['Enter'],
      'p(▮) list[start=14](li[ordered](p(b))) p()',
    ],
    ['Enter on the only item, empty, turns the list into a paragraph', doc(p('x'), list(li('task', p('▮')))), ['Enter'], 'p(x) p(▮) p()'],
    ['what is typed after leaving a list is a paragraph', doc(list(li('bullet', p('a')), li('bullet', p('▮')))), ['Enter', 'type:b'], 'list(li[bullet](p(a))) p(b▮) p()'],
    ['Enter on an empty middle sub-item moves it one level out', doc(list(li('task', p('a'), list(li('bullet', p('▮')), li('bullet', p('c')))))), ['Enter'], 'list(li[task](p(a)) li[task](p(▮) list(li[bullet](p(c))))) p()'],
    ['Enter twice on an empty sub-item leaves the list', doc(list(li('bullet', p('a'), list(li('bullet', p('b')), li('bullet', p('▮')))))), ['Enter', 'Enter'], 'list(li[bullet](p(a) list(li[bullet](p(b))))) p(▮) p()'],
    ['Escape leaves the list and drops the empty item', doc(list(li('bullet', p('a')), li('bullet', p('▮')))), ['Escape'], 'list(li[bullet](p(a))) p(▮)'],
    ['Enter on an empty last sub-item lifts it out as a task item', doc(list(li('task', p('a'), list(li('task', p('b')), li('task', p('▮')))))), ['Enter'], 'list(li[task](p(a) list(li[task](p(b)))) li[task](p(▮))) p()'],
    ['a lifted bullet sub-item takes the outer task marker', doc(list(li('task', p('a'), list(li('bullet', p('b')), li('bullet', p('▮')))))), ['Enter'], 'list(li[task](p(a) list(li[bullet](p(b)))) li[task](p(▮))) p()'],
    ['Enter splits an item; the new one keeps the marker, not the tick', doc(list(li('task+', p('ab▮cd')))), ['Enter'], 'list(li[task+](p(ab)) li[task](p(▮cd))) p()'],
    ['Enter in a quote inside an item is taken and does nothing', doc(list(li('bullet', p('a'), quote(p('q▮'))))), ['Enter'], 'list(li[bullet](p(a) quote(p(q▮)))) p()'],
    ['Backspace in an empty later item deletes it', doc(list(li('bullet', p('a')), li('bullet', p('▮')))), ['Backspace'], 'list(li[bullet](p(a▮))) p()'],
    ['Backspace in the only item of a list after text deletes the list', doc(p('x'), list(li('bullet', p('▮')))), ['Backspace'], 'p(x▮) p()'],
    ['Backspace in the first item at the document start lifts it out', doc(list(li('bullet', p('▮')), li('bullet', p('b')))), ['Backspace'], 'p(▮) list(li[bullet](p(b))) p()'],
    ['Tab sinks an item', doc(list(li('bullet', p('a')), li('bullet', p('▮b')))), ['Tab'], 'list(li[bullet](p(a) list(li[bullet](p(▮b))))) p()'],
    ['Shift-Tab lifts it back', doc(list(li('bullet', p('a'), list(li('bullet', p('▮b')))))), ['Shift+Tab'], 'list(li[bullet](p(a)) li[bullet](p(▮b))) p()'],
    ['Shift-Enter in an item is a line break', doc(list(li('bullet', p('a▮')))), ['Shift+Enter'], 'list(li[bullet](p(abr▮))) p()'],
    ['Tab in a plain paragraph does nothing', doc(p('a▮')), ['Tab'], 'p(a▮)'],
    ['"[ ] " starts a task item', doc(p('▮')), ['type:[ ] '], 'list(li[task](p(▮))) p()'],
    ['"[x] " starts a ticked task item', doc(p('▮')), ['type:[x] '], 'list(li[task+](p(▮))) p()'],
    ['"- " starts a bullet item', doc(p('▮')), ['type:- '], 'list(li[bullet](p(▮))) p()'],
    ['"1. " starts an ordered item', doc(p('▮')), ['type:1. '], 'list(li[ordered](p(▮))) p()'],
    ['"- " inside text stays text', doc(p('a▮')), ['type: - '], 'p(a - ▮)'],
    // recipe and decision slots
    ['Enter on the empty result line inserts a paragraph after the recipe', doc(recipe(p('g'), p('d'), p('▮'))), ['Enter'], 'recipe(p(g) p(d) p()) p(▮) p()'],
    ['Enter in a slot with text is a line break', doc(recipe(p('g▮'), p('d'), p('r'))), ['Enter'], 'recipe(p(gbr▮) p(d) p(r)) p()'],
    ['Enter on an empty given line moves to the next slot', doc(recipe(p('▮'), p('d'), p('r'))), ['Enter'], 'recipe(p() p(▮d) p(r)) p()'],
    ['Enter on the empty last item of the do list drops it and moves on', doc(recipe(p('g'), list(li('ordered', p('a')), li('ordered', p('▮'))), p('r'))), ['Enter'], 'recipe(p(g) list(li[ordered](p(a))) p(▮r)) p()'],
    ['Enter on a do line with text is an ordinary Enter', doc(recipe(p('g'), list(li('ordered', p('a▮'))), p('r'))), ['Enter'], 'recipe(p(g) list(li[ordered](p(a)) li[ordered](p(▮))) p(r)) p()'],
    ['Enter on the empty because line leaves the decision', doc(decision(p('c'), p('ch'), p('▮'))), ['Enter'], 'decision[standing](p(c) p(ch) p()) p(▮) p()'],
    // Q&A
    ['Enter in a question goes to its answer', doc(qa(pair('q▮', 'a'))), ['Enter'], 'qa(pair(p(q) p(▮a))) p()'],
    ['Enter in an answer adds a pair', doc(qa(pair('q', 'a▮'))), ['Enter'], 'qa(pair(p(q) p(a)) pair(p(▮) p())) p()'],
    ['Shift-Enter in a pair is a line break', doc(qa(pair('q▮', ''))), ['Shift+Enter'], 'qa(pair(p(qbr▮) p())) p()'],
    ['Backspace in an empty second question deletes the pair', doc(qa(pair('q', 'a'), pair('▮', 'x'))), ['Backspace'], 'qa(pair(p(q) p(a▮))) p()'],
    ['Backspace in an empty answer of an empty only pair leaves a paragraph', doc(qa(pair('', '▮'))), ['Backspace'], 'p(▮) p()'],
    ['Backspace in an empty answer of a first pair deletes it', doc(qa(pair('', '▮'), pair('n', 'm'))), ['Backspace'], 'qa(pair(p(▮n) p(m))) p()'],
    ['Backspace in an empty answer goes back to its question', doc(qa(pair('q', '▮'))), ['Backspace'], 'qa(pair(p(q▮) p())) p()'],
    ['Backspace in the empty question of a lone unanswered pair leaves a paragraph', doc(qa(pair('▮', ''))), ['Backspace'], 'p(▮) p()'],
    // Escape
    ['Escape leaves a quote into the next text block', doc(quote(p('a▮')), p('b')), ['Escape'], 'quote(p(a)) p(▮b)'],
    ['Escape leaves the last code block into a new paragraph', doc(code('x▮')), ['Escape'], 'code(x) p(▮)'],
    ['Escape in a non-empty nested item adds an outer item', doc(list(li('task', p('a'), list(li('bullet', p('b▮')))))), ['Escape'], 'list(li[task](p(a) list(li[bullet](p(b)))) li[task](p(▮))) p()'],
    ['Escape in an empty nested item lifts it', doc(list(li('bullet', p('a'), list(li('bullet', p('b')), li('bullet', p('▮')))))), ['Escape'], 'list(li[bullet](p(a) list(li[bullet](p(b)))) li[bullet](p(▮))) p()'],
    ['Escape in a table goes below it', doc(table(['a▮', 'b'])), ['Escape'], 'table(row(cell(p(a)) cell(p(b)))) p(▮)'],
    // titles and edges
    ['ArrowDown at the end of a block before a titled one enters its title slot', doc(p('a▮'), quote(p('q'))), ['ArrowDown'], 'p(a▮) quote(p(q)) p()', 'title'],
    ['ArrowUp at the start of a titled block selects it and enters its title', doc(p('a'), quote(p('▮q'))), ['ArrowUp'], 'p(a) quote(p(q)) p()', 'title'],
    ['ArrowDown at the end of the last block appends a paragraph', doc(quote(p('q▮'))), ['ArrowDown'], 'quote(p(q)) p(▮)'],
    ['ArrowDown at the end of a code block goes to the next block', doc(code('x\ny▮'), p('z')), ['ArrowDown'], 'code(x\ny) p(▮z)'],
    ['Enter on an empty last line of a quote leaves it', doc(quote(p('a'), p('▮'))), ['Enter'], 'quote(p(a)) p(▮) p()'],
    ['Backspace on an empty later line of a quote removes it', doc(quote(p('a'), p('▮'))), ['Backspace'], 'quote(p(a▮)) p()'],
    ['Backspace on an empty required line keeps it', doc(recipe(p('g'), p('d'), p('▮'))), ['Backspace'], 'recipe(p(g) p(d▮) p()) p()'],
    ['Backspace at the start of an empty one-line block enters its title', doc(p('x'), quote(p('▮'))), ['Backspace'], 'p(x) quote(p(▮)) p()', 'title'],
    // moving units
    ['Alt-ArrowUp moves a top-level block up', doc(p('a'), p('b▮')), ['Alt+ArrowUp'], 'p(b▮) p(a)'],
    ['Alt-ArrowUp at the first position does nothing', doc(p('a▮'), p('b')), ['Alt+ArrowUp'], 'p(a▮) p(b)'],
    ['Alt-ArrowDown moves a list item', doc(list(li('bullet', p('a▮')), li('bullet', p('b')))), ['Alt+ArrowDown'], 'list(li[bullet](p(b)) li[bullet](p(a▮))) p()'],
    ['Alt-ArrowDown moves a table row', doc(table(['a▮'], ['b'])), ['Alt+ArrowDown'], 'table(row(cell(p(b))) row(cell(p(a▮)))) p()'],
    ['Alt-ArrowDown on the last row does nothing', doc(table(['a'], ['b▮'])), ['Alt+ArrowDown'], 'table(row(cell(p(a))) row(cell(p(b▮)))) p()'],
    ['Alt-Shift-ArrowDown moves the parent unit', doc(list(li('bullet', p('a▮'))), p('z')), ['Alt+Shift+ArrowDown'], 'p(z) list(li[bullet](p(a▮))) p()'],
  ];

  // One page per slice of the table; every row remounts the editor. A wrong
  // row is reported with its name, and the others still run. Slices keep each
  // test well inside the timeout on a loaded two-core machine.
  const slice = Math.ceil(keyTable.length / 4);
  const slices = Array.from({ length: Math.ceil(keyTable.length / slice) }, (_, i) => ({
    rows: `${i * slice + 1}-${Math.min((i + 1) * slice, keyTable.length)}`,
    table: keyTable.slice(i * slice, (i + 1) * slice),
  }));
  it.each(slices)('follows the key table, rows $rows', async ({ table }) => {
    const pg = await open();
    const wrong: string[] = [];
    for (const [name, d, keys, want, focus = 'editor'] of table) {
      try {
        await mount(pg, d);
        for (const k of keys) {
          if (k.startsWith('type:')) await pg.keyboard.type(k.slice(5));
          else await pg.keyboard.press(k);
        }
        const got = await dump(pg);
        if (got.doc !== want || got.focus !== focus) wrong.push(`${name}: ${got.doc} [${got.focus}]`);
      } catch (e) {
        wrong.push(`${name}: ${String(e)}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it('Mod-Enter advances a decision and stamps the local date', async () => {
    const pg = await open();
    await mount(pg, doc(decision(p('c▮'), p('x'), p('y'))));
    const today = await pg.evaluate(() => {
      const d = new Date();
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    });
    await pg.keyboard.press('Control+Enter');
    let j = await pg.evaluate(() => (window as any).__blocks.json());
    expect(j.content[0].attrs).toMatchObject({ blockState: 'superseded', blockStateAt: today });
    await pg.keyboard.press('Control+Enter');
    j = await pg.evaluate(() => (window as any).__blocks.json());
    expect(j.content[0].attrs.blockState).toBe('standing');
    expect(await pg.locator('.block-state-chip').first().getAttribute('aria-label')).toBe('decision standing. mark superseded');
    // Outside a decision Mod-Enter falls through.
    await mount(pg, doc(p('a▮')));
    await pg.keyboard.press('Control+Enter');
    expect((await dump(pg)).doc).not.toContain('decision');
  });

  it('the title slot commits after 120 ms, once on Enter, blank as none', async () => {
    const pg = await open();
    await mount(pg, doc(p('a▮'), quote(p('q'))));
    await pg.keyboard.press('ArrowDown');
    // One input event: keys typed one by one on a loaded machine can be
    // more than 120 ms apart, and each pause commits a title of its own.
    await pg.keyboard.insertText('  Plan ');
    await pg.keyboard.press('Enter');
    const d = await dump(pg);
    expect(d.doc).toBe('p(a) quote["Plan"](p(▮q)) p()');
    await pg.keyboard.press('Control+z');
    expect((await dump(pg)).doc).toContain('quote(p(');
    await pg.keyboard.press('Control+Shift+z');
    await pg.locator('.board-title-slot').first().fill('   ');
    // The commit waits for the input to rest; a loaded machine runs that
    // timer late, so the blank title is waited for rather than timed.
    await expect.poll(async () => (await dump(pg)).doc, { timeout: 5000 }).toContain('quote(p(');
    expect(await pg.locator('.block-shell').first().getAttribute('data-block-title')).toBeNull();
  });

  it('Alt-Arrow in a title slot moves the block and keeps the slot', async () => {
    const pg = await open();
    await mount(pg, doc(p('a'), quote(p('▮q'))));
    await pg.keyboard.press('ArrowUp');
    expect((await dump(pg)).focus).toBe('title');
    await pg.keyboard.type('t');
    await pg.keyboard.press('Alt+ArrowUp');
    const d = await dump(pg);
    expect(d.doc.startsWith('quote["t"]')).toBe(true);
    expect(d.focus).toBe('title');
  });

  it('the pending focus position sends a new block title the caret', async () => {
    const pg = await open();
    await mount(pg, doc(p('▮')));
    await pg.evaluate(() => {
      const b = (window as any).__blocks;
      b.setPendingFocus(0);
      b.run('setMarker', 'task');
    });
    // The list replaced the paragraph at position 0: its frame takes the focus.
    await pg.waitForFunction(() => document.activeElement?.classList.contains('board-title-slot'));
  });

  it('loads with derived ids and no update event; a split gives the second half a new id', async () => {
    const pg = await open();
    await mount(pg, doc(p('ab▮cd'), p('x')));
    let j = await pg.evaluate(() => (window as any).__blocks.json());
    expect(j.content.map((n: any) => n.attrs.blockId)).toEqual(['d1hoy06xtv0a', expect.stringMatching(/^d[0-9a-z]+$/)]);
    expect(await pg.evaluate(() => (window as any).__blocks.updates())).toBe(0);
    await pg.keyboard.press('Enter');
    j = await pg.evaluate(() => (window as any).__blocks.json());
    expect(j.content[0].attrs.blockId).toBe('d1hoy06xtv0a');
    expect(j.content[1].attrs.blockId).toMatch(/^[0-9a-z]{12}$/);
    expect(new Set(j.content.map((n: any) => n.attrs.blockId)).size).toBe(3);
  });

  it('a typed inline attachment has no id until the page loads again', async () => {
    const pg = await open();
    await mount(pg, doc(p('a▮')));
    await pg.evaluate(() =>
      (window as any).__blocks.run('insertContent', { type: 'attachment', attrs: { blob_hash: 'a'.repeat(64), filename: 'f' } }),
    );
    let j = await pg.evaluate(() => (window as any).__blocks.json());
    expect(j.content[0].content[1].attrs.blockId).toBeNull();
    j = await pg.evaluate((x) => (window as any).__blocks.load(x), j);
    expect(j.content[0].content[1].attrs.blockId).toBeNull();
    const filled = await pg.evaluate((x) => (window as any).__blocks.readStored(x, 'p1'), j);
    expect(filled.doc.content[0].content[1].attrs.blockId).toMatch(/^d/);
  });

  it('day markers: stamp at the top, then at the end, then update', async () => {
    const pg = await open();
    await mount(pg, doc(p('▮')));
    await pg.evaluate(() => (window as any).__blocks.stampDayMarker('2026-12-14', 'one'));
    await pg.evaluate(() => (window as any).__blocks.stampDayMarker('2026-12-15', 'two'));
    expect((await dump(pg)).doc).toBe('day[2026-12-14:one] p() p() day[2026-12-15:two] p(▮)');
    expect(await pg.evaluate(() => (window as any).__blocks.stampDayMarker('2026-12-15', 'two'))).toBe(false);
    await pg.evaluate(() => (window as any).__blocks.stampDayMarker('2026-12-14', 'uno'));
    expect(await pg.evaluate(() => (window as any).__blocks.dayMarkers().map((m: any) => m.whatMatters))).toEqual(['uno', 'two']);
    await pg.evaluate(() => (window as any).__blocks.scrollToDate('2026-12-14'));
    expect((await dump(pg)).doc.startsWith('day[2026-12-14:uno] p(▮)')).toBe(true);
  });

  it('spliceNodeAtPinId replaces the first host and drops the rest', async () => {
    const pg = await open();
    const host = (s: string) => ({ type: 'paragraph', attrs: { pinId: 'P' }, content: t(s) });
    await mount(pg, doc(p('a'), host('h1'), p('m▮'), host('h2')));
    expect(await pg.evaluate(() => (window as any).__blocks.splice('P', { type: 'doc', content: [{ type: 'paragraph' }, { type: 'paragraph', content: [{ type: 'text', text: 'new' }] }] }))).toBe(true);
    expect((await dump(pg)).doc.replace('▮', '')).toBe('p(a) p(new) p(m)');
    expect(await pg.evaluate(() => (window as any).__blocks.splice('nope', { type: 'paragraph', content: [{ type: 'text', text: 'x' }] }))).toBe(false);
  });

  it('chart commands insert, update and refuse a position without a chart', async () => {
    const pg = await open();
    await mount(pg, doc(p('▮')));
    expect((await pg.evaluate(() => (window as any).__blocks.run('insertChart', { kind: 'timeline' }))).doc).toBe('chart p(▮)');
    let j = await pg.evaluate(() => (window as any).__blocks.json());
    expect(j.content[0].attrs.source.events).toHaveLength(2);
    expect((await pg.evaluate(() => (window as any).__blocks.run('updateChart', 0, { width: 480, size: null }))).ok).toBe(true);
    expect((await pg.evaluate(() => (window as any).__blocks.run('updateChart', 1, { width: 480 }))).ok).toBe(false);
    j = await pg.evaluate(() => (window as any).__blocks.json());
    expect(j.content[0].attrs).toMatchObject({ kind: 'timeline', width: 480 });
    await mount(pg, doc(p('text▮')));
    expect((await pg.evaluate(() => (window as any).__blocks.run('insertChart', {}))).doc).toBe('p(text) chart p(▮)');
  });

  it('the type chip raises block actions and Mod-Shift-C the copy key', async () => {
    const pg = await open();
    await mount(pg, doc(list(li('task', p('a▮')))));
    expect(await pg.locator('.block-type-chip').first().textContent()).toBe('tasks');
    await pg.locator('.block-type-chip').first().click();
    await pg.keyboard.press('Control+Shift+C');
    const ev = await pg.evaluate(() => (window as any).__blocks.events);
    expect(ev).toEqual([
      { type: 'quorvel-block-actions', detail: { block: 'list' } },
      { type: 'quorvel:block-copy-key', detail: { pos: expect.any(Number) } },
    ]);
  });

  it('a task checkbox ticks without moving the caret, one undo step', async () => {
    const pg = await open();
    await mount(pg, doc(list(li('task', p('a')), li('task', p('b▮')))));
    await pg.locator('li[data-marker="task"] input[type="checkbox"]').first().click();
    expect((await dump(pg)).doc).toBe('list(li[task+](p(a)) li[task](p(b▮))) p()');
    await pg.keyboard.press('Control+z');
    expect((await dump(pg)).doc).toBe('list(li[task](p(a)) li[task](p(b▮))) p()');
  });
});

describe('slash menu', () => {
  const s = useSession(undefined, { hosts: true });
  const open = async (d: J, opts: Record<string, unknown> = {}) => {
    const page = await s.open({ path: '/tests/hosts/blocks.html' });
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    await page.evaluate(([x, o]) => (window as any).__blocks.mount(x, o), [d, opts] as const);
    return page;
  };
  const rows = (pg: Page) => pg.locator('.slash-command-menu .slash-command-row .slash-command-title').allTextContents();
  const tableShape = (j: any) => {
    const t = j.content.find((n: any) => n.type === 'table');
    return t && { rows: t.content.length, cols: t.content[0].content.length, header: t.content[0].content.every((c: any) => c.type === 'tableHeader') };
  };

  it('filters by title and says when nothing matches', async () => {
    const pg = await open(doc(p('▮')));
    await pg.keyboard.type('/co');
    expect(await rows(pg)).toEqual(['code', 'code block']);
    expect(await pg.locator('.slash-section-header').allTextContents()).toEqual(['inline & code']);
    await pg.keyboard.type('zz');
    expect(await pg.locator('.slash-command-menu').textContent()).toBe('no matches');
    await pg.keyboard.press('Escape');
    expect(await pg.locator('.slash-command-menu').count()).toBe(0);
  });

  it('opens no menu in a code block or inline code', async () => {
    let pg = await open(doc(code('x▮')));
    await pg.keyboard.type(' /');
    expect(await pg.locator('.slash-command-menu').count()).toBe(0);
    pg = await open(doc({ type: 'paragraph', content: [{ type: 'text', text: 'a ▮b', marks: [{ type: 'code' }] }] }));
    await pg.keyboard.type('/');
    expect(await pg.locator('.slash-command-menu').count()).toBe(0);
  });

  it('a 4 × 2 table from a paragraph with text goes on its own line with a header row', async () => {
    const pg = await open(doc(p('abc▮')));
    await pg.keyboard.type(' /table');
    await pg.keyboard.press('Enter');
    expect(await pg.locator('.slash-grid-caption').textContent()).toBe('3 × 3');
    await pg.keyboard.press('x'); // swallowed
    await pg.keyboard.press('ArrowUp');
    await pg.keyboard.press('ArrowRight');
    expect(await pg.locator('.slash-grid-caption').textContent()).toBe('4 × 2');
    await pg.keyboard.press('Enter');
    const j = await pg.evaluate(() => (window as any).__blocks.json());
    expect(j.content[0].content[0].text).toBe('abc ');
    expect(tableShape(j)).toEqual({ rows: 2, cols: 4, header: true });
  });

  it('the top-left cell still gives 2 rows of 1 column; Escape in the grid goes back to the items', async () => {
    const pg = await open(doc(p('▮')));
    await pg.keyboard.type('/table');
    await pg.keyboard.press('Enter');
    await pg.keyboard.press('Escape');
    expect(await rows(pg)).toEqual(['table']);
    await pg.keyboard.press('Enter');
    await pg.locator('.slash-grid-cell[data-row="0"][data-col="0"]').click();
    expect(tableShape(await pg.evaluate(() => (window as any).__blocks.json()))).toEqual({ rows: 2, cols: 1, header: true });
  });

  it('recipe replaces an empty paragraph, or goes after text; the caret lands in it and the title takes focus', async () => {
    let pg = await open(doc(p('▮')));
    await pg.keyboard.type('/recipe');
    await pg.keyboard.press('Enter');
    let d = await dump(pg);
    expect(d.doc).toBe('recipe(p(▮) list(li[ordered](p())) p()) p()');
    expect(d.focus).toBe('title');
    pg = await open(doc(p('words▮')));
    await pg.keyboard.type(' /recipe');
    await pg.keyboard.press('Enter');
    d = await dump(pg);
    expect(d.doc).toBe('p(words ) recipe(p(▮) list(li[ordered](p())) p()) p()');
  });

  it('a cancelled image pick leaves no stray paragraph; a non-image is refused', async () => {
    const pg = await open(doc(p('text▮')), { fakePick: true });
    await pg.keyboard.type(' /image');
    await pg.keyboard.press('Enter');
    await pg.waitForFunction(() => (window as any).__blocks.picking());
    expect((await dump(pg)).doc).toBe('p(text ) p(▮)');
    await pg.evaluate(() => (window as any).__blocks.resolvePick(null));
    await pg.waitForFunction(() => !(window as any).__blocks.dump().doc.includes('p() '));
    expect((await dump(pg)).doc).toBe('p(text ▮)');
    await pg.keyboard.type('/image');
    await pg.keyboard.press('Enter');
    await pg.waitForFunction(() => (window as any).__blocks.picking());
    await pg.evaluate(() => (window as any).__blocks.resolvePick({ name: 'r.pdf', type: 'application/pdf' }));
    await pg.waitForFunction(() => (window as any).__blocks.notices.length > 0);
    expect(await pg.evaluate(() => (window as any).__blocks.notices)).toEqual(['"r.pdf" is not an image — use /file to attach it instead.']);
    expect((await dump(pg)).doc).toBe('p(text ▮)');
  });

  it('a picked file over the cap is refused before it is read', async () => {
    const pg = await open(doc(p('▮')), { fakePick: true });
    await pg.keyboard.type('/file');
    await pg.keyboard.press('Enter');
    await pg.waitForFunction(() => (window as any).__blocks.picking());
    await pg.evaluate(() => (window as any).__blocks.resolvePick({ name: 'big.bin', type: '', size: 104857601 }));
    await pg.waitForFunction(() => (window as any).__blocks.notices.length > 0);
    expect(await pg.evaluate(() => (window as any).__blocks.notices)).toEqual(["couldn't attach file: file is 104857601 bytes; v0.4 caps attachments at 104857600"]);
  });

  it('a picked file goes to the store as the File itself, which the bridge sends without the page reading it', async () => {
    const pg = await open(doc(p('▮')), { fakePick: true });
    await pg.keyboard.type('/file');
    await pg.keyboard.press('Enter');
    await pg.waitForFunction(() => (window as any).__blocks.picking());
    await pg.evaluate(() => (window as any).__blocks.resolvePick({ name: 'notes.txt', type: 'text/plain', text: 'hello' }));
    await pg.waitForFunction(() => JSON.stringify((window as any).__blocks.json()).includes('"attachment"'));
    expect(await pg.evaluate(() => (window as any).__blocks.stored)).toEqual(['the picked file']);
    const att = JSON.stringify(await pg.evaluate(() => (window as any).__blocks.json())).match(/\{"type":"attachment","attrs":(\{[^}]*\})/)![1]!;
    expect(JSON.parse(att)).toMatchObject({ kind: 'file', filename: 'notes.txt', size_bytes: 5 });
  });

  it('a picked image is stored and inserted as an image attachment', async () => {
    const pg = await open(doc(p('▮')));
    const chooser = pg.waitForEvent('filechooser');
    await pg.keyboard.type('/image');
    await pg.keyboard.press('Enter');
    await (await chooser).setFiles({ name: 'dot.png', mimeType: 'image/png', buffer: Buffer.from('89504e470d0a1a0a', 'hex') });
    await pg.waitForFunction(() => JSON.stringify((window as any).__blocks.json()).includes('"attachment"'));
    const j = await pg.evaluate(() => (window as any).__blocks.json());
    const att = JSON.stringify(j).match(/\{"type":"attachment","attrs":(\{[^}]*\})/)![1]!;
    expect(JSON.parse(att)).toMatchObject({ kind: 'image', filename: 'dot.png', mime_type: 'image/png', size_bytes: 8, display: 'block', blob_hash: expect.stringMatching(/^[0-9a-f]{64}$/) });
  });
});

describe('static rendering', () => {
  const s = useSession(undefined, { hosts: true });
  const open = async () => {
    const page = await s.open({ path: '/tests/hosts/blocks.html' });
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    return page;
  };
  const H = 'a'.repeat(64);
  const img = (h: string) => ({ type: 'attachment', attrs: { kind: 'image', blob_hash: h, filename: 'p.png' } });

  it.each([
    ['broken JSON', '{"type":', ''],
    ['a top node that is not doc', JSON.stringify(p('x')), ''],
    ['a paragraph', JSON.stringify(doc(p('hi'))), '<p>hi</p>'],
    ['an old task list', JSON.stringify(doc({ type: 'taskList', content: [{ type: 'taskItem', attrs: { checked: true }, content: [p('t')] }] })), 'data-marker="task"'],
    ['a javascript: link keeps only its text', JSON.stringify(doc({ type: 'paragraph', content: [{ type: 'text', text: 'x', marks: [{ type: 'link', attrs: { href: 'javascript:alert(1)' } }] }] })), '<p>x</p>'],
    ['a chart placeholder', JSON.stringify(doc({ type: 'chart', attrs: { kind: 'mindmap', source: { central: '', branches: [{ id: 'b', label: '', children: [] }] } } })), 'mind map · 1 branch'],
    ['an image without src', JSON.stringify(doc({ type: 'paragraph', content: [img(H)] })), `data-blob-hash="${H}"`],
  ])('%s', async (_n, stored, want) => {
    const pg = await open();
    const html: string = await pg.evaluate((d) => (window as any).__blocks.staticHtml(d), stored);
    if (want === '') expect(html).toBe('');
    else expect(html).toContain(want);
    expect(html).not.toContain('javascript:');
    expect(html).not.toMatch(/<img[^>]* src=/);
  });

  it('caps top-level nodes and keeps 200 entries, the oldest leaving first', async () => {
    const pg = await open();
    const out = await pg.evaluate(() => {
      const b = (window as any).__blocks;
      const d = (t: string) => ({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: t }] }, { type: 'paragraph', content: [{ type: 'text', text: 'second' }] }] });
      const capped = b.staticHtml(d('a'), { maxTopNodes: 1 });
      b.staticHtml(d('first'), { cacheKey: 'k0' });
      for (let i = 1; i <= 200; i++) b.staticHtml(d(`v${i}`), { cacheKey: `k${i}` });
      // k0 left the cache: asking again renders the new document; k200 is still served from the cache.
      return { capped, k0: b.staticHtml(d('fresh'), { cacheKey: 'k0' }), k200: b.staticHtml(d('other'), { cacheKey: 'k200' }) };
    });
    expect(out.capped).toBe('<p>a</p>');
    expect(out.k0).toContain('fresh');
    expect(out.k200).toContain('v200');
  });

  it('fills blob images once per hash and keeps "none" for missing bytes', async () => {
    const pg = await open();
    // The made-up blob paths are not served.
    s.allow('Failed to load resource');
    const B = 'b'.repeat(64);
    const html: string = await pg.evaluate((d) => (window as any).__blocks.staticHtml(d), JSON.stringify(doc({ type: 'paragraph', content: [img(H), img(H), img(B), img('../../x')] })));
    const r = await pg.evaluate(([h, hash, miss]) => (window as any).__blocks.fillBlobs(h, { [hash]: '/data/blobs/' + hash, [miss]: null }), [html, H, B] as const);
    expect(r.n).toBe(2);
    expect(r.asked).toEqual([H, B]);
    expect((r.html.match(/data-blob-missing="true"/g) ?? []).length).toBe(2);
    const again = await pg.evaluate(([h, hash]) => (window as any).__blocks.fillBlobs(h, { [hash]: '/x' }), [html, 'b'.repeat(64)] as const);
    // The hash of the first pass stays "none" until the page reloads.
    expect(again.asked).toEqual([]);
  });
});

describe('ids, views and decorations', () => {
  const s = useSession(undefined, { hosts: true });
  const open = async (d: J, opts: Record<string, unknown> = {}) => {
    const page = await s.open({ path: '/tests/hosts/blocks.html' });
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    await page.evaluate(([x, o]) => (window as any).__blocks.mount(x, o), [d, opts] as const);
    return page;
  };
  const ids = (pg: Page) => pg.evaluate(() => (window as any).__blocks.json().content.map((n: any) => [n.content?.[0]?.text ?? '', n.attrs?.blockId]));
  const withId = (text: string, id: string): J => ({ type: 'paragraph', attrs: { blockId: id }, content: t(text) });

  it('a pasted copy of a block gets a new id; a paste over the block keeps it', async () => {
    const pg = await open(doc(withId('orig', 'keepme000001'), p('▮')));
    await pg.evaluate(() => (window as any).__blocks.run('insertContentAt', 0, { type: 'paragraph', attrs: { blockId: 'keepme000001' }, content: [{ type: 'text', text: 'copy' }] }));
    let got = await ids(pg);
    expect(got[1]).toEqual(['orig', 'keepme000001']);
    expect(got[0]![1]).toMatch(/^[0-9a-z]{12}$/);
    expect(got[0]![1]).not.toBe('keepme000001');
    const pg2 = await open(doc(withId('orig', 'keepme000001'), p('▮')));
    await pg2.evaluate(() => (window as any).__blocks.run('insertContentAt', { from: 0, to: 6 }, { type: 'paragraph', attrs: { blockId: 'keepme000001' }, content: [{ type: 'text', text: 'pasted' }] }));
    got = await ids(pg2);
    expect(got[0]).toEqual(['pasted', 'keepme000001']);
  });

  it('accents a selection and marks the caret block', async () => {
    const pg = await open(doc(p('one▮'), quote(p('two')), p('three')));
    expect(await pg.locator('.block-caret').count()).toBe(1);
    await pg.evaluate(() => (window as any).__blocks.run('setTextSelection', { from: 2, to: 16 }));
    expect(await pg.locator('.selection-accent').count()).toBeGreaterThan(0);
    expect(await pg.locator('.block-shell.selection-accent-frame, .selection-accent-frame').count()).toBeGreaterThan(0);
    await pg.evaluate(() => (window as any).__blocks.run('setTextSelection', 3));
    expect(await pg.locator('.selection-accent, .selection-accent-frame').count()).toBe(0);
  });

  it('draws an open chip on an asked, unanswered pair, recomputed on change', async () => {
    const pg = await open(doc(qa(pair('why?', '▮'), pair('', ''))));
    expect(await pg.locator('.block-state-open').count()).toBe(1);
    await pg.keyboard.type('because');
    expect(await pg.locator('.block-state-open').count()).toBe(0);
  });

  it('the code view stores a trimmed language and shows "copied"', async () => {
    const pg = await open(doc(code('let x▮')));
    await pg.evaluate(() => {
      (window as any).__copied = [];
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t: string) => void (window as any).__copied.push(t) } });
    });
    await pg.locator('.code-block-lang').fill('  typescript ', { timeout: 3000 });
    expect((await pg.evaluate(() => (window as any).__blocks.json())).content[0].attrs.language).toBe('typescript');
    expect(await pg.locator('.code-block-lang').getAttribute('maxlength')).toBe('24');
    await pg.locator('.code-block-lang').fill('   ', { timeout: 3000 });
    expect((await pg.evaluate(() => (window as any).__blocks.json())).content[0].attrs.language).toBeNull();
    await pg.locator('.code-block-copy').click({ timeout: 3000 });
    await pg.waitForFunction(() => document.querySelector('.code-block-copy')?.textContent === 'copied', undefined, { timeout: 3000 });
    expect(await pg.evaluate(() => (window as any).__copied)).toEqual(['let x']);
    await pg.waitForFunction(() => document.querySelector('.code-block-copy')?.textContent === 'copy', undefined, { timeout: 3000 });
  });

  it('a read-only editor shows the decision state without acting', async () => {
    const pg = await open(doc(decision(p('c'), p('x'), p('y')), p('a▮')), { editable: false });
    const chip = pg.locator('.block-state-chip').first();
    expect(await chip.getAttribute('aria-label')).toBe('decision standing');
    expect(await chip.getAttribute('aria-disabled')).toBe('true');
    await chip.dispatchEvent('click');
    expect((await pg.evaluate(() => (window as any).__blocks.json())).content[0].attrs.blockState).toBe('standing');
    expect(await pg.locator('.board-title-slot').first().isDisabled()).toBe(true);
  });

  it.each([
    ['https://example.org ', 'https://example.org'],
    ['www.example.org ', 'http://www.example.org'],
    ['javascript:alert(1) ', null],
  ])('typing %j links it only with an allowed scheme', async (typed, href) => {
    const pg = await open(doc(p('▮')));
    await pg.keyboard.type(typed);
    const json = JSON.stringify(await pg.evaluate(() => (window as any).__blocks.json()));
    if (href) expect(json).toContain(`"href":"${href}"`);
    else expect(json).not.toContain('"link"');
  });
});
