import { describe, expect, it } from 'vitest';
import { readStoredDoc, normaliseDoc, READ_ONLY_NOTICE } from './load';
import type { NodeJSON } from './json';

const p = (text?: string, attrs?: Record<string, unknown>): NodeJSON => ({
  type: 'paragraph',
  ...(attrs ? { attrs } : {}),
  ...(text ? { content: [{ type: 'text', text }] } : {}),
});
const doc = (...content: NodeJSON[]) => ({ type: 'doc', content });
const texts = (n: NodeJSON): string[] => (n.text ? [n.text] : (n.content ?? []).flatMap(texts));

describe('stored documents the editor cannot edit open read-only', () => {
  it.each([
    ['broken JSON', '{"type":"doc",', 'unparsable', []],
    ['a top node that is not doc', '{"type":"paragraph"}', 'not-doc', []],
    ['a JSON array', '[1,2]', 'not-doc', []],
    ['a JSON number', '42', 'not-doc', []],
    ['an unknown node', JSON.stringify(doc(p('kept'), { type: 'kanban', content: [{ type: 'text', text: 'inside' }] })), 'unknown-node', ['kept', 'inside']],
    ['an unknown mark', JSON.stringify(doc({ type: 'paragraph', content: [{ type: 'text', text: 'hi', marks: [{ type: 'glow' }] }] })), 'unknown-mark', ['hi']],
    ['content the schema forbids', JSON.stringify(doc({ type: 'qaBlock', content: [{ type: 'qaPair', content: [p('q'), p('a'), p('extra')] }] })), 'invalid', ['q a extra']],
    ['a node in a mark place', JSON.stringify(doc({ type: 'paragraph', content: ['x'] as never })), 'unknown-node', []],
  ])('%s', (_name, stored, reason, shown) => {
    const r = readStoredDoc(stored, 'p1');
    expect(r.readOnly).toBe(true);
    if (!r.readOnly) return;
    expect(r.reason).toBe(reason);
    expect(r.notice).toBe(READ_ONLY_NOTICE);
    expect(r.doc.type).toBe('doc');
    expect(texts(r.doc)).toEqual(shown);
  });

  it.each([[null], [undefined], [''], ['   ']])('%j is the empty document, editable', (stored) => {
    const r = readStoredDoc(stored, null);
    expect(r.readOnly).toBe(false);
    expect(r.doc).toEqual({ type: 'doc', content: [{ type: 'paragraph', attrs: { pinId: null, blockId: null } }] });
  });

  it('takes a document object as well as its text, and fills derived ids', () => {
    const r = readStoredDoc(doc(p('a')), 'p1');
    expect(r.readOnly).toBe(false);
    expect(r.doc.content![0]!.attrs).toEqual({ pinId: null, blockId: 'd1hoy06xtv0a' });
  });

  it('loads 200 nesting levels', () => {
    let n: NodeJSON = p('deep');
    for (let i = 0; i < 200; i++) n = { type: 'blockquote', content: [n] };
    const r = readStoredDoc(JSON.stringify(doc(n)), 'p1');
    expect(r.readOnly).toBe(false);
    expect(texts(r.doc)).toEqual(['deep']);
  });

  it('refuses absurd depth instead of overflowing', () => {
    let n: NodeJSON = p('deep');
    for (let i = 0; i < 5000; i++) n = { type: 'blockquote', content: [n] };
    const r = readStoredDoc(doc(n), 'p1');
    expect(r.readOnly && r.reason).toBe('invalid');
  });
});

describe('load normalisation', () => {
  const first = (stored: unknown) => {
    const r = readStoredDoc(stored, null);
    expect(r.readOnly).toBe(false);
    return r.doc.content![0]!;
  };

  it('turns the older list types into list with markers', () => {
    const l = first(
      doc({
        type: 'taskList',
        attrs: { itemTypeName: 'taskItem' },
        content: [{ type: 'taskItem', attrs: { checked: true }, content: [p('t')] }],
      }),
    );
    expect(l.type).toBe('list');
    expect(l.content![0]!.attrs).toMatchObject({ marker: 'task', checked: true });
    const o = first(doc({ type: 'orderedList', attrs: { start: 3 }, content: [{ type: 'listItem', content: [p('1')] }] }));
    expect(o.attrs).toEqual({ blockId: null, blockTitle: null, pinId: null });
    expect(o.content![0]!.attrs).toMatchObject({ marker: 'ordered', checked: false });
    const b = first(doc({ type: 'bulletList', content: [{ type: 'listItem', attrs: { pinId: 'P' }, content: [p('b')] }] }));
    expect(b.content![0]!.attrs).toMatchObject({ marker: 'bullet', checked: false, pinId: 'P' });
  });

  it('renames algorithm blocks at any depth', () => {
    const algo = { type: 'algorithmBlock', content: [p('g'), p('d'), p('r')] };
    expect(first(doc(algo)).type).toBe('recipeBlock');
    expect(first(doc({ type: 'blockquote', content: [algo] })).content![0]!.type).toBe('recipeBlock');
  });

  it.each([
    ['prefixed pair', [p('Q: why?'), p('A: because')], [['why?'], ['because']]],
    ['a lone trailing paragraph gets an empty answer', [p('Q: one'), p('A: two'), p('three')], [['one'], ['two'], ['three'], []]],
    ['a prefix that is the whole text leaves an empty paragraph', [p('Q: '), p('A: ')], [[], []]],
  ])('Q&A: %s', (_n, kids, want) => {
    const out = normaliseDoc(doc({ type: 'qaBlock', content: kids }));
    const pairs = out.content![0]!.content!;
    expect(pairs.every((x) => x.type === 'qaPair')).toBe(true);
    expect(pairs.flatMap((x) => x.content!).map(texts)).toEqual(want);
    expect(pairs.flatMap((x) => x.content!).filter((x) => x.content?.length === 0)).toEqual([]);
  });

  it.each([
    ['heading level as text', { type: 'heading', attrs: { level: '2' } }, { level: 2 }],
    ['heading level 5', { type: 'heading', attrs: { level: 5 } }, { level: 3 }],
    ['unknown decision state', { type: 'decisionBlock', attrs: { blockState: 'maybe' }, content: [p(), p(), p()] }, { blockState: 'standing' }],
    ['blank title', { type: 'blockquote', attrs: { blockTitle: '   ' }, content: [p()] }, { blockTitle: null }],
    ['numeric block id', { type: 'paragraph', attrs: { blockId: 7 } }, { blockId: null }],
    ['chart sizes', { type: 'chart', attrs: { width: -4, height: '300', source: '{bad' } }, { width: null, height: 300, source: null }],
    ['invalid marker', { type: 'list', content: [{ type: 'listItem', attrs: { marker: 'star' }, content: [p()] }] }, {}],
  ])('attribute types: %s', (_n, node, want) => {
    const got = first(doc(node as NodeJSON));
    expect(got.attrs).toMatchObject(want);
    if (got.type === 'list') expect(got.content![0]!.attrs!.marker).toBe('bullet');
  });

  it.each([
    ['javascript:', 'javascript:alert(1)', false],
    ['spaced javascript', ' java\tscript:alert(1)', false],
    ['data:', 'data:text/html,x', false],
    ['vbscript:', 'vbscript:msgbox', false],
    ['relative', '/etc/passwd', false],
    ['https', 'https://example.org', true],
    ['mailto', 'mailto:a@b.c', true],
    ['quorvel', 'quorvel://page/1', true],
  ])('a stored %s link keeps its text; the mark only when allowed', (_n, href, kept) => {
    const got = first(doc({ type: 'paragraph', content: [{ type: 'text', text: 'x', marks: [{ type: 'link', attrs: { href } }, { type: 'bold' }] }] }));
    const marks = got.content![0]!.marks!.map((m) => m.type);
    expect(got.content![0]!.text).toBe('x');
    expect(marks).toEqual(kept ? ['link', 'bold'] : ['bold']);
  });

  it('writes every attribute with its default', () => {
    const got = first(doc({ type: 'paragraph', content: [{ type: 'attachment', attrs: { blob_hash: 'h' } }] }));
    expect(got.content![0]!.attrs).toEqual({
      blockId: null, kind: 'file', blob_hash: 'h', filename: null, mime_type: null, size_bytes: 0, sync: false,
      created_at: null, pinId: null, width: null, display: 'block', collapsed: false,
    });
  });
});
