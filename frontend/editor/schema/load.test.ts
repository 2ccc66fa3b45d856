import { describe, expect, it } from 'vitest';
import { readStoredDoc, normaliseDoc, READ_ONLY_NOTICE } from './load';
import { storedDocText, type NodeJSON } from './json';
import { CRDT_FIELD, editorSchema } from './extensions';
import { crdtDocJSON, crdtFromDoc } from '../core/crdt';
import type * as Y from 'yjs';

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
    expect(o.attrs).toEqual({ blockId: null, blockTitle: null, pinId: null, start: null });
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

  // A list starts where CommonMark can write it (nine digits), else at 1 (null).
  it.each<[unknown, number | null]>([
    [14, 14], [0, 0], [999999999, 999999999], ['14', 14], [1, null], [1e9, null], [1e12, null], [-3, null], [2.5, null], ['x', null], [null, null], [undefined, null],
  ])('a stored list start %j reads as %j', (start, want) => {
    const got = first(doc({ type: 'list', attrs: { start }, content: [{ type: 'listItem', content: [p()] }] }));
    expect(got.attrs!.start).toBe(want);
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

// What the editor stored for a page with lists before lists had a start.
const SAVED_BEFORE_START =
  '{"type":"doc","content":[{"type":"list","attrs":{"blockId":"du2wsvqegon","blockTitle":null,"pinId":null},"content":[{"type":"listItem","attrs":{"marker":"ordered","checked":false,"blockTitle":null,"pinId":null},"content":[{"type":"paragraph","attrs":{"pinId":null,"blockId":"dhqcje2pg9e"},"content":[{"type":"text","text":"one"}]}]},{"type":"listItem","attrs":{"marker":"ordered","checked":false,"blockTitle":null,"pinId":null},"content":[{"type":"paragraph","attrs":{"pinId":null,"blockId":"dquuwl8stxu"},"content":[{"type":"text","text":"two"}]},{"type":"list","attrs":{"blockId":"d15mig0p21ay","blockTitle":"Sub","pinId":null},"content":[{"type":"listItem","attrs":{"marker":"bullet","checked":false,"blockTitle":null,"pinId":null},"content":[{"type":"paragraph","attrs":{"pinId":null,"blockId":"d1tc91hfwaec"},"content":[{"type":"text","text":"x"}]}]},{"type":"listItem","attrs":{"marker":"task","checked":true,"blockTitle":null,"pinId":null},"content":[{"type":"paragraph","attrs":{"pinId":null,"blockId":"d16ms566k3bi"},"content":[{"type":"text","text":"y"}]}]}]}]}]},{"type":"paragraph","attrs":{"pinId":null,"blockId":"d20aa91741st"},"content":[{"type":"text","text":"between"}]},{"type":"list","attrs":{"blockId":"d2362cmsxwzc","blockTitle":null,"pinId":null},"content":[{"type":"listItem","attrs":{"marker":"bullet","checked":false,"blockTitle":null,"pinId":null},"content":[{"type":"paragraph","attrs":{"pinId":null,"blockId":"d5b1m8t6ty0"},"content":[{"type":"text","text":"b"}]}]}]}]}';

describe("a list's start in the stored forms", () => {
  const schema = editorSchema();
  const lists = (frag: Y.XmlFragment): Y.XmlElement[] => {
    const out: Y.XmlElement[] = [];
    const walk = (t: Y.XmlElement | Y.XmlFragment) => {
      for (const c of t.toArray()) {
        if (!('nodeName' in c) || typeof c.toArray !== 'function') continue;
        if (c.nodeName === 'list') out.push(c as Y.XmlElement);
        walk(c as Y.XmlElement);
      }
    };
    walk(frag);
    return out;
  };

  it('a page saved before lists had a start stores byte for byte as it was, and its CRDT lists hold no start', () => {
    const r = readStoredDoc(SAVED_BEFORE_START, 'page-1');
    expect(r.readOnly).toBe(false);
    const node = schema.nodeFromJSON(r.doc);
    expect(node.firstChild!.attrs.start).toBeNull();
    expect(storedDocText(node.toJSON())).toBe(SAVED_BEFORE_START);
    const ydoc = crdtFromDoc(schema, r.doc);
    const found = lists(ydoc.getXmlFragment(CRDT_FIELD));
    expect(found).toHaveLength(3);
    for (const l of found) expect(Object.keys(l.getAttributes())).not.toContain('start');
    // Back from the CRDT document, it stores as it was too.
    const back = readStoredDoc(crdtDocJSON(ydoc), 'page-1');
    expect(storedDocText(schema.nodeFromJSON(back.doc).toJSON())).toBe(SAVED_BEFORE_START);
  });

  it('a list with a start keeps it through storing, the CRDT document and loading', () => {
    const stored = JSON.parse(SAVED_BEFORE_START);
    stored.content[2].attrs.start = 14;
    const r = readStoredDoc(stored, 'page-1');
    const text = storedDocText(schema.nodeFromJSON(r.doc).toJSON());
    expect(JSON.parse(text).content[2].attrs.start).toBe(14);
    expect(JSON.parse(text).content[0].attrs).not.toHaveProperty('start');
    const ydoc = crdtFromDoc(schema, r.doc);
    expect(lists(ydoc.getXmlFragment(CRDT_FIELD)).map((l) => l.getAttribute('start') ?? null)).toEqual([null, null, 14]);
    const back = readStoredDoc(crdtDocJSON(ydoc), 'page-1');
    expect(storedDocText(schema.nodeFromJSON(back.doc).toJSON())).toBe(text);
  });
});
