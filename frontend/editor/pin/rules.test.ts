import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NodeJSON } from '../schema/json';
import { UnpinArming } from './arming';
import { blockPinPlan, heldBy, pinnedToast, popupPosition, quickPinCandidate, selectionDefaultTitle, selectionPinTitle } from './rules';

const p = (text: string, attrs: Record<string, unknown> = {}): NodeJSON => ({
  type: 'paragraph',
  attrs: { blockId: null, pinId: null, ...attrs },
  ...(text ? { content: [{ type: 'text', text }] } : {}),
});
const att = (filename: string, kind = 'image'): NodeJSON => ({ type: 'attachment', attrs: { kind, blob_hash: 'a'.repeat(64), filename } });
const cell = (t: string): NodeJSON => ({ type: 'tableCell', content: [p(t)] });
const table = (rows: number, cols: number, blockTitle: string | null = null): NodeJSON => ({
  type: 'table',
  attrs: { blockTitle },
  content: Array.from({ length: rows }, (_, r) => ({ type: 'tableRow', content: Array.from({ length: cols }, (_, c) => cell(`${r}${c}`)) })),
});
const list = (marker: string): NodeJSON => ({
  type: 'list',
  attrs: { blockTitle: null },
  content: [{ type: 'listItem', attrs: { marker }, content: [p('one')] }],
});

describe('quick pin of the caret block', () => {
  it.each<[string, NodeJSON, { category: string; title: string } | null]>([
    ['empty paragraph', p(''), null],
    ['paragraph', p('buy milk'), { category: 'note', title: 'buy milk' }],
    ['long paragraph cut to 60', p('x'.repeat(80)), { category: 'note', title: 'x'.repeat(60) }],
    ['image paragraph pins a file by its name', { type: 'paragraph', content: [att('scan.png')] }, { category: 'file', title: 'scan.png' }],
    ['file without a name', { type: 'paragraph', content: [att('', 'file')] }, { category: 'file', title: 'file' }],
    ['titled table', table(2, 2, 'plan'), { category: 'board', title: 'plan' }],
    ['empty titled list', { type: 'list', attrs: { blockTitle: 'todo' }, content: [{ type: 'listItem', content: [p('')] }] }, { category: 'board', title: 'todo' }],
  ])('%s', (_n, block, want) => {
    const got = quickPinCandidate(block);
    expect(got && { category: got.category, title: got.title }).toEqual(want);
    if (got) expect(JSON.parse(got.content)).toEqual({ type: 'doc', content: [block] });
  });
});

describe('block pin from the handle', () => {
  it.each<[string, NodeJSON, string, { category: string; defaultTitle: string; boardTitle: string; doc: boolean } | null]>([
    ['plain paragraph stores its text', p('  hello there '), '', { category: 'note', defaultTitle: 'hello there', boardTitle: '', doc: false }],
    ['blank paragraph', p('   '), '', null],
    ['untitled table 3×2', table(3, 2), '', { category: 'board', defaultTitle: 'table · 3×2', boardTitle: '', doc: true }],
    ['titled table', table(3, 2, 'budget'), '', { category: 'board', defaultTitle: 'budget', boardTitle: 'budget', doc: true }],
    ['title from the slot', table(1, 1), ' slot ', { category: 'board', defaultTitle: 'slot', boardTitle: 'slot', doc: true }],
    ['task list', list('task'), '', { category: 'board', defaultTitle: 'tasks', boardTitle: '', doc: true }],
    ['numbered list', list('ordered'), '', { category: 'board', defaultTitle: 'numbered', boardTitle: '', doc: true }],
    ['bullet list', list('bullet'), '', { category: 'board', defaultTitle: 'list', boardTitle: '', doc: true }],
    [
      'q&a',
      { type: 'qaBlock', content: [{ type: 'qaPair', content: [p('why'), p('')] }] },
      '',
      { category: 'board', defaultTitle: 'why / A:', boardTitle: '', doc: true },
    ],
    ['blockquote', { type: 'blockquote', content: [p('q')] }, '', { category: 'board', defaultTitle: 'outline', boardTitle: '', doc: true }],
    ['single attachment', { type: 'paragraph', content: [att('r.pdf', 'file')] }, '', { category: 'file', defaultTitle: 'r.pdf', boardTitle: '', doc: true }],
    ['two attachments', { type: 'paragraph', content: [att('a.png'), { type: 'text', text: ' and ' }, att('b.png')] }, '', { category: 'note', defaultTitle: 'and', boardTitle: '', doc: true }],
    ['chart', { type: 'chart', attrs: { kind: 'flowchart' } }, '', { category: 'board', defaultTitle: 'board', boardTitle: '', doc: true }],
  ])('%s', (_n, node, slot, want) => {
    const got = blockPinPlan(node, slot);
    if (!want) return expect(got).toBeNull();
    expect({ category: got!.category, defaultTitle: got!.defaultTitle, boardTitle: got!.boardTitle }).toEqual({
      category: want.category,
      defaultTitle: want.defaultTitle,
      boardTitle: want.boardTitle,
    });
    if (want.doc) expect(JSON.parse(got!.content)).toEqual({ type: 'doc', content: [node] });
    else expect(got!.content).toBe('hello there');
  });
});

describe('titles and texts', () => {
  it.each([
    ['short', 'pinned · short'],
    ['y'.repeat(40), 'pinned · ' + 'y'.repeat(40)],
    ['z'.repeat(41), 'pinned · ' + 'z'.repeat(40) + '…'],
  ])('toast for %j', (t, toast) => {
    expect(pinnedToast(t)).toBe(toast);
  });
  it('selection titles', () => {
    expect(selectionDefaultTitle('  ', 3)).toBe('3 blocks');
    expect(selectionDefaultTitle('a'.repeat(70), 1)).toBe('a'.repeat(50));
    expect(selectionPinTitle('', '3 blocks')).toBe('3 blocks');
    expect(selectionPinTitle(' b'.repeat(40), 'x')).toHaveLength(60);
  });
  it('a trail holds a block by pin id or by equal content', () => {
    const pins = [{ id: 'p1', content: 'x' }, { id: 'p2', content: '{"type":"doc"}' }];
    expect(heldBy(pins, 'p1', 'nope')?.id).toBe('p1');
    expect(heldBy(pins, null, '{"type":"doc"}')?.id).toBe('p2');
    expect(heldBy(pins, 'p9', 'y')).toBeNull();
  });
  it.each([
    [{ left: 100, top: 100 }, { width: 1200, height: 800 }, false, { left: 100, top: 100 }],
    [{ left: 1100, top: 780 }, { width: 1200, height: 800 }, false, { left: 952, top: 642 }],
    [{ left: -5, top: -5 }, { width: 1200, height: 800 }, false, { left: 8, top: 8 }],
    [{ left: 10, top: 700 }, { width: 400, height: 800 }, true, { left: 80, top: 160 }],
  ])('popup at %j in %j (phone %s)', (want, win, phone, got) => {
    expect(popupPosition(want, win, phone)).toEqual(got);
  });
});

describe('unpin arming', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it('a second press within 3 s unpins; later it arms again', () => {
    const a = new UnpinArming();
    expect(a.press('p1')).toBe('arm');
    vi.advanceTimersByTime(2999);
    expect(a.press('p1')).toBe('unpin');
    expect(a.press('p1')).toBe('arm');
    vi.advanceTimersByTime(3000);
    expect(a.armedFor()).toBeNull();
    expect(a.press('p1')).toBe('arm');
    expect(a.press('p2')).toBe('arm');
    expect(a.press('p1')).toBe('arm');
  });
});
