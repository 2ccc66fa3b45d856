import { describe, expect, it } from 'vitest';
import {
  chipCounts,
  displayKind,
  categoryOf,
  dialogFor,
  effectivePin,
  emptyState,
  groupPins,
  noteDialogText,
  noteText,
  pinNodes,
  pinsToCarry,
  relativeDate,
  reorderedIds,
  rowMenu,
  searchableText,
  shownTitle,
  snippet,
  sourceLine,
  visiblePins,
  initialFilters,
  type Pin,
} from './model';
import type { Trail } from '../rail/trails';

const HASH = 'a'.repeat(64);
const J = (v: unknown) => JSON.stringify(v);
const para = (text: string, attrs: Record<string, unknown> = {}) => ({ type: 'paragraph', attrs, content: [{ type: 'text', text }] });
const list = (marker: string) => ({ type: 'list', content: [{ type: 'listItem', attrs: { marker }, content: [para('x')] }] });

function pin(over: Partial<Pin> = {}): Pin {
  return {
    id: 'p1',
    lineage_id: null,
    source_page_id: null,
    object_type: 'note',
    title: null,
    content: 'a note',
    status: 'open',
    position: 1,
    auto_insert: false,
    created_at: '2026-12-01T10:00:00+00:00',
    updated_at: '2026-12-01T10:00:00+00:00',
    ...over,
  };
}

describe('pin kinds', () => {
  it.each<[string, Partial<Pin>, string, string | null]>([
    ['plain note', { content: 'hello' }, 'text', 'text'],
    ['note holding JSON', { content: J(para('hi')) }, 'text', 'text'],
    ['one table', { object_type: 'artifact', content: J({ type: 'table', content: [] }) }, 'table', 'structure'],
    ['a doc of two blocks', { object_type: 'artifact', content: J({ type: 'doc', content: [para('a'), para('b')] }) }, 'board', null],
    ['a single paragraph artifact', { object_type: 'artifact', content: J(para('a')) }, 'board', null],
    ['unparsable artifact', { object_type: 'board', content: '{oops' }, 'board', null],
    ['task list', { object_type: 'artifact', content: J(list('task')) }, 'tasks', 'lists'],
    ['ordered list', { object_type: 'artifact', content: J(list('ordered')) }, 'numbered', 'lists'],
    ['bullet list', { object_type: 'artifact', content: J(list('bullet')) }, 'list', 'lists'],
    ['blockquote', { object_type: 'artifact', content: J({ type: 'blockquote', content: [para('q')] }) }, 'outline', 'structure'],
    ['q&a', { object_type: 'artifact', content: J({ type: 'qaBlock' }) }, 'q&a', 'structure'],
    ['recipe', { object_type: 'artifact', content: J({ type: 'recipeBlock' }) }, 'recipe', 'structure'],
    ['decision', { object_type: 'artifact', content: J({ type: 'decisionBlock' }) }, 'decision', 'structure'],
    ['code', { object_type: 'artifact', content: J({ type: 'codeBlock', content: [{ type: 'text', text: 'x' }] }) }, 'code', 'code'],
    ['mindmap chart', { object_type: 'artifact', content: J({ type: 'chart', attrs: { kind: 'mindmap' } }) }, 'mindmap', 'charts'],
    ['other chart', { object_type: 'artifact', content: J({ type: 'chart', attrs: { kind: 'pie' } }) }, 'chart', 'charts'],
    ['image attachment, no text', { object_type: 'note', content: J({ type: 'paragraph', content: [{ type: 'attachment', attrs: { kind: 'image', blob_hash: HASH } }] }) }, 'image', 'files'],
    ['file attachment', { object_type: 'artifact', content: J({ type: 'attachment', attrs: { kind: 'file', blob_hash: HASH } }) }, 'file', 'files'],
    ['attachment beside text stays a paragraph', { object_type: 'artifact', content: J({ type: 'paragraph', content: [{ type: 'text', text: 'see' }, { type: 'attachment', attrs: { kind: 'file' } }] }) }, 'board', null],
    ['file pin without structure', { object_type: 'file', content: 'report.pdf' }, 'file', 'files'],
  ])('%s', (_name, over, kind, category) => {
    const p = pin(over);
    expect(displayKind(p)).toBe(kind);
    expect(categoryOf(displayKind(p))).toBe(category);
  });
});

describe('titles and snippets', () => {
  const file = (attrs: Record<string, unknown>) => J({ type: 'attachment', attrs: { kind: 'file', blob_hash: HASH, ...attrs } });
  const image = (attrs: Record<string, unknown>) => J({ type: 'attachment', attrs: { kind: 'image', ...attrs } });
  const long = 'x'.repeat(61);

  it.each<[string, Partial<Pin>, string]>([
    ['title wins', { title: '  Plan ', content: 'body' }, 'Plan'],
    ['JSON-looking title is skipped', { title: '{"a":1}', content: 'first line\nsecond' }, 'first line'],
    ['first line of the text', { content: 'first\nsecond' }, 'first'],
    ['cut at 60', { content: long }, 'x'.repeat(60) + '…'],
    ['nothing at all', { content: '' }, 'untitled'],
    ['file: its filename', { object_type: 'file', content: file({ filename: 'r.pdf' }) }, 'r.pdf'],
    ['file: no filename', { object_type: 'file', content: file({}) }, 'untitled'],
    ['file pin without structure', { object_type: 'file', content: 'x' }, 'file'],
    ['image: title first', { object_type: 'artifact', title: 'sky', content: image({ filename: 'a.png' }) }, 'sky'],
    ['image: no filename', { object_type: 'artifact', content: image({}) }, 'image'],
  ])('%s', (_name, over, title) => expect(shownTitle(pin(over))).toBe(title));

  const here = new Map([[HASH, true]]);
  const away = new Map([[HASH, false]]);
  it.each<[string, Partial<Pin>, Map<string, boolean> | null, string]>([
    ['bytes below 1 KiB', { object_type: 'file', content: file({ filename: 'r', size_bytes: 1023 }) }, here, '1023 B'],
    ['kilobytes', { object_type: 'file', content: file({ filename: 'r', size_bytes: 1536 }) }, here, '1.5 KB'],
    ['megabytes, away', { object_type: 'file', content: file({ filename: 'r', size_bytes: 3 * 1024 * 1024 }) }, away, '3.0 MB — not on this device'],
    ['no size', { object_type: 'file', content: file({ filename: 'r' }) }, null, '0 B'],
    ['text: the first line', { title: 'T', content: 'one\ntwo' }, null, 'one'],
    ['text equal to the title is not shown', { content: 'same' }, null, ''],
    ['cut at 220', { title: 'T', content: 'y'.repeat(221) }, null, 'y'.repeat(220) + '…'],
  ])('snippet: %s', (_name, over, map, text) => expect(snippet(pin(over), map)).toBe(text));

  it('searchable text holds titles, texts and the file, alt and block-title attributes', () => {
    const content = J({ type: 'doc', content: [{ type: 'table', attrs: { blockTitle: 'Budget' }, content: [para('rent')] }, { type: 'attachment', attrs: { filename: 'f.pdf', alt: ' ' } }] });
    expect(searchableText({ title: 'Money', content })).toBe('Money Budget rent f.pdf');
    expect(searchableText({ title: null, content: '{broken' })).toBe('');
  });
});

describe('note text', () => {
  it.each<[string, unknown, string]>([
    ['hard break', para('x'), 'x'],
    ['two lines through a hard break', { type: 'paragraph', content: [{ type: 'text', text: 'one' }, { type: 'hardBreak' }, { type: 'text', text: 'two' }] }, 'one\ntwo'],
    ['two paragraphs', { type: 'doc', content: [para('one'), para('two')] }, 'one\ntwo'],
    ['marks run together', { type: 'paragraph', content: [{ type: 'text', text: 'bo' }, { type: 'text', text: 'ld', marks: [{ type: 'bold' }] }] }, 'bold'],
    ['nested list items', { type: 'list', content: [{ type: 'listItem', content: [para('a')] }, { type: 'listItem', content: [para('b')] }] }, 'a\nb'],
  ])('%s', (_name, nodes, text) => expect(noteText(nodes as never)).toBe(text));

  it('the note dialog shows the lines of JSON content, else the content itself', () => {
    expect(noteDialogText(J({ type: 'doc', content: [para('a'), para('b')] }))).toBe('a\nb');
    expect(noteDialogText('plain\ntext')).toBe('plain\ntext');
    expect(noteDialogText('[]')).toBe('[]');
  });
});

describe('effective pin', () => {
  const doc = {
    type: 'doc',
    content: [
      para('before'),
      { type: 'paragraph', attrs: { pinId: 'p1', blockTitle: ' Live ' }, content: [{ type: 'text', text: 'one' }, { type: 'hardBreak' }, { type: 'text', text: 'two' }] },
      { type: 'paragraph', content: [{ type: 'pinRef', attrs: { pinId: 'p2' } }] },
    ],
  };

  it('a note pin hosted in the open document shows its live text and block title', () => {
    const live = effectivePin(pin({ content: 'stale', title: 'old' }), doc);
    expect(live.content).toBe('one\ntwo');
    expect(live.title).toBe('Live');
  });

  it('a board-like pin becomes a document of its hosts', () => {
    const live = effectivePin(pin({ object_type: 'artifact' }), doc);
    expect(JSON.parse(live.content).content[0].content[0].text).toBe('one');
  });

  it('a pin reference is not a host', () => {
    const p = pin({ id: 'p2', content: 'kept' });
    expect(effectivePin(p, doc)).toBe(p);
  });
});

describe('pin nodes', () => {
  it('text becomes one paragraph, lines as hard breaks; a title without a carrier goes first in bold', () => {
    expect(pinNodes(' one\ntwo ', 'T', false)).toEqual([
      { type: 'paragraph', content: [{ type: 'text', text: 'T', marks: [{ type: 'bold' }] }] },
      { type: 'paragraph', content: [{ type: 'text', text: 'one' }, { type: 'hardBreak' }, { type: 'text', text: 'two' }] },
    ]);
  });

  it('ids: blockId always removed, pinId kept only when asked and always on pin references', () => {
    const content = J({ type: 'doc', content: [{ type: 'paragraph', attrs: { blockId: 'b1', pinId: 'p1' }, content: [{ type: 'pinRef', attrs: { pinId: 'p9' } }] }] });
    expect(pinNodes(content, null, false)).toEqual([{ type: 'paragraph', attrs: {}, content: [{ type: 'pinRef', attrs: { pinId: 'p9' } }] }]);
    expect(pinNodes(content, null, true)[0]!.attrs).toEqual({ pinId: 'p1' });
  });

  it('the title goes on the first node that carries one, unless it has its own', () => {
    const nodes = pinNodes(J([para('p'), { type: 'table', attrs: {} }, { type: 'codeBlock', attrs: {} }]), 'Budget', false);
    expect(nodes.map((n) => n.attrs?.blockTitle)).toEqual([undefined, 'Budget', undefined]);
    const kept = pinNodes(J({ type: 'table', attrs: { blockTitle: 'Own' } }), 'Budget', false);
    expect(kept).toHaveLength(1);
    expect(kept[0]!.attrs!.blockTitle).toBe('Own');
  });

  it('empty content gives no nodes', () => {
    expect(pinNodes('   ', 'T', false)).toEqual([]);
    expect(pinNodes(J({ type: 'doc', content: [] }), 'T', false)).toEqual([]);
  });
});

describe('carrying forward onto a page', () => {
  const doc = (...content: unknown[]) => ({ type: 'doc', content });
  const host = (pinId: string) => ({ type: 'paragraph', attrs: { pinId }, content: [{ type: 'text', text: 'held' }] });
  const ref = (pinId: string) => ({ type: 'paragraph', content: [{ type: 'pinRef', attrs: { pinId } }] });
  const nested = (pinId: string) => ({ type: 'list', content: [{ type: 'listItem', content: [host(pinId)] }] });
  it.each([
    ['a pin from another page is carried', pin({ id: 'a', source_page_id: 'other' }), doc(), true],
    ['a pin whose source page is gone is carried', pin({ id: 'a', source_page_id: null }), doc(), true],
    ['a pin cut from this page is not', pin({ id: 'a', source_page_id: 'here' }), doc(), false],
    ['a pin cut from this page is not, even once its block is gone', pin({ id: 'a', source_page_id: 'here' }), doc(host('b')), false],
    ['a pin whose block this page holds is not', pin({ id: 'a', source_page_id: 'other' }), doc(host('a')), false],
    ['a block held inside a list counts', pin({ id: 'a', source_page_id: 'other' }), doc(nested('a')), false],
    ['a reference to the pin holds no block', pin({ id: 'a', source_page_id: 'other' }), doc(ref('a')), true],
    ['without a document only the source counts', pin({ id: 'a', source_page_id: 'other' }), null, true],
  ])('%s', (_name, p, d, carried) => {
    expect(pinsToCarry([p], 'here', d).map((x) => x.id)).toEqual(carried ? ['a'] : []);
  });
});

describe('panel filters and groups', () => {
  const trails: Trail[] = [
    { id: 'work', name: 'Work', parent_id: null },
    { id: 'ops', name: 'Ops', parent_id: 'work' },
  ];
  const sets = {
    trail: [
      pin({ id: 'a', lineage_id: 'ops', object_type: 'note', position: 2, source_page_id: 'pg', auto_insert: 1 }),
      pin({ id: 'b', lineage_id: 'work', object_type: 'artifact', position: 1, content: J({ type: 'table' }), created_at: '2026-12-03T00:00:00+00:00' }),
      pin({ id: 'c', lineage_id: 'ops', object_type: 'note', position: 1, content: 'grocery list' }),
    ],
    global: [pin({ id: 'g', lineage_id: null, content: 'global thing', created_at: '2026-12-02T00:00:00+00:00' })],
    other: [pin({ id: 'o', lineage_id: 'elsewhere', content: 'far' }), pin({ id: 'g', lineage_id: null })],
  };

  it('your order sorts by type, then position; newest by creation, ties in your order', () => {
    const all = [...sets.trail, ...sets.global];
    expect(visiblePins(all, initialFilters(), null).map((p) => p.id)).toEqual(['b', 'c', 'g', 'a']);
    expect(visiblePins(all, { ...initialFilters(), sort: 'newest' }, null).map((p) => p.id)).toEqual(['b', 'g', 'c', 'a']);
  });

  it('filters combine: carries, on this page, kind and query', () => {
    const all = [...sets.trail, ...sets.global];
    const f = initialFilters();
    expect(visiblePins(all, { ...f, carries: true }, null).map((p) => p.id)).toEqual(['a']);
    expect(visiblePins(all, { ...f, onPage: true }, 'pg').map((p) => p.id)).toEqual(['a']);
    expect(visiblePins(all, { ...f, kind: 'structure' }, null).map((p) => p.id)).toEqual(['b']);
    expect(visiblePins(all, { ...f, query: '  GROCERY ' }, null).map((p) => p.id)).toEqual(['c']);
  });

  it('scope trail groups by this trail, parent trails and everywhere', () => {
    const v = visiblePins([...sets.trail, ...sets.global], initialFilters(), null);
    expect(groupPins(v, 'trail', 'ops', trails).map((g) => `${g.label}:${g.pins.map((p) => p.id).join('')}`)).toEqual([
      'on this trail:ca',
      'from parent trails:b',
      'everywhere:g',
    ]);
  });

  it('scope all groups by trail path in tree order, then another trail, then everywhere; repeated ids dropped', () => {
    const counts = chipCounts(sets, 'all', 'pg');
    expect(counts).toMatchObject({ trail: 4, all: 5, carries: 1, onPage: 1 });
    expect(counts.kinds).toMatchObject({ text: 4, structure: 1 });
    const v = visiblePins([...sets.trail, ...sets.other, ...sets.global], initialFilters(), null);
    expect(groupPins(v, 'all', 'ops', trails).map((g) => g.label)).toEqual(['Work', 'Work › Ops', 'another trail', 'everywhere']);
  });

  it.each<[string, Partial<Pin>, string | null, string]>([
    ['own trail', { lineage_id: 'ops' }, 'ops', ''],
    ['global pin on a trail page', { lineage_id: null }, 'ops', 'from everywhere'],
    ['global pin on a page without trail', { lineage_id: null }, null, ''],
    ['parent trail', { lineage_id: 'work' }, 'ops', 'from Work (parent trail)'],
    ['trail not listed', { lineage_id: 'gone' }, 'ops', 'from a parent trail'],
  ])('source line: %s', (_n, over, lineage, text) => expect(sourceLine(pin(over), 'trail', lineage, trails)).toBe(text));

  it.each<[number, 'trail' | 'all', string | null, boolean, string, string | null]>([
    [3, 'trail', 'ops', true, 'nothing matches', 'clear'],
    [0, 'all', 'ops', true, 'nothing pinned yet', null],
    [0, 'trail', 'ops', true, 'nothing pinned on this trail yet.', null],
    [0, 'trail', null, true, 'this page has no trail yet.', 'choose-trail'],
    [0, 'trail', null, false, 'this page has no trail yet.', null],
  ])('empty state (%i in scope, %s, %s)', (n, scope, lineage, canChoose, title, action) => {
    const e = emptyState(n, scope, lineage, canChoose);
    expect([e.title, e.action]).toEqual([title, action]);
  });
});

describe('row menu', () => {
  const trails: Trail[] = [
    { id: 'work', name: 'Work', parent_id: null },
    { id: 'ops', name: 'Ops', parent_id: 'work' },
  ];
  const labels = (p: Pin) => rowMenu(p, trails).map((i) => i.label);

  it.each<[string, Partial<Pin>, string[]]>([
    ['global open pin', {}, ['rename', 'copy link', 'close', 'unpin…']],
    ['global pin that carries', { auto_insert: true, status: 'closed' }, ['stop carrying forward', 'rename', 'copy link', 'reopen', 'unpin…']],
    ['child-trail pin whose page moved on', { lineage_id: 'ops', source_page_lineage_id: 'work' }, ['carry forward to new pages', 'rename', 'copy link', 'move up to Work', 'move to everywhere', 'move back to Work', 'close', 'unpin…']],
    ['source on the same trail, orphaned', { lineage_id: 'work', source_page_lineage_id: 'work', status: 'orphaned' }, ['carry forward to new pages', 'rename', 'copy link', 'move to everywhere', 'unpin…']],
  ])('%s', (_n, over, items) => expect(labels(pin(over))).toEqual(items));
});

describe('reorder', () => {
  it.each<[string, string, string, string[] | null]>([
    ['onto the row below changes nothing', 'a', 'b', null],
    ['from below to the top', 'c', 'a', ['c', 'a', 'b']],
    ['down before the last', 'a', 'c', ['b', 'a', 'c']],
    ['onto itself', 'b', 'b', null],
    ['from outside the group', 'x', 'a', null],
  ])('%s', (_n, dragged, target, out) => expect(reorderedIds(['a', 'b', 'c'], dragged, target)).toEqual(out));
});

describe('dialogs and dates', () => {
  it.each<[string, Partial<Pin>, boolean, 'artifact' | 'note']>([
    ['plain note', {}, false, 'note'],
    ['plain note hosted in the open page', {}, true, 'artifact'],
    ['board-like', { object_type: 'board', content: 'x' }, false, 'artifact'],
    ['JSON content', { content: J(para('x')) }, false, 'artifact'],
  ])('%s', (_n, over, hosted, which) => expect(dialogFor(pin(over), hosted)).toBe(which));

  const now = new Date(2026, 11, 15, 12, 0, 0);
  it.each([
    [new Date(2026, 11, 15, 0, 5).toISOString(), 'today'],
    [new Date(2026, 11, 14, 23, 0).toISOString(), 'yesterday'],
    [new Date(2026, 11, 10, 9, 0).toISOString(), 'thursday'],
    [new Date(2026, 11, 8, 9, 0).toISOString(), '8 dec'],
    [new Date(2025, 2, 3, 9, 0).toISOString(), '3 mar 2025'],
    ['garbage', ''],
  ])('relative date %s', (iso, text) => expect(relativeDate(iso, now)).toBe(text));
});
