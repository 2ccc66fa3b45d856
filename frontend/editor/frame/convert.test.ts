import { describe, expect, it } from 'vitest';
import { conversionTargets, convertBlock, flatten, linesOf, type ConvertTarget } from './convert';
import { editorSchema } from '../schema/extensions';
import type { NodeJSON } from '../schema/json';

const t = (text: string, marks?: { type: string }[]): NodeJSON => (marks ? { type: 'text', text, marks } : { type: 'text', text });
const p = (text?: string, pinId: string | null = null): NodeJSON => ({ type: 'paragraph', attrs: { blockId: null, pinId }, ...(text ? { content: [t(text)] } : {}) });
const li = (marker: string, checked: boolean, ...content: NodeJSON[]): NodeJSON => ({ type: 'listItem', attrs: { marker, checked, blockTitle: null, pinId: null }, content });
const list = (attrs: Record<string, unknown>, ...items: NodeJSON[]): NodeJSON => ({ type: 'list', attrs: { blockId: 'l1', pinId: null, blockTitle: null, ...attrs }, content: items });
const code = (text: string, pinId: string | null = null): NodeJSON => ({ type: 'codeBlock', attrs: { language: 'js', pinId, blockTitle: null }, ...(text ? { content: [t(text)] } : {}) });
const recipe = (...kids: NodeJSON[]): NodeJSON => ({ type: 'recipeBlock', attrs: { blockTitle: 'bread' }, content: kids });
const decision = (...kids: NodeJSON[]): NodeJSON => ({ type: 'decisionBlock', attrs: {}, content: kids });
const qa = (...pairs: [NodeJSON, NodeJSON][]): NodeJSON => ({ type: 'qaBlock', attrs: {}, content: pairs.map((c) => ({ type: 'qaPair', content: c })) });
const quote = (...kids: NodeJSON[]): NodeJSON => ({ type: 'blockquote', attrs: { blockTitle: null }, content: kids });
const table: NodeJSON = { type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p('x')] }] }] };

// Text of each top-level paragraph or item, as a reader would see it.
const texts = (nodes: NodeJSON[]): string[] => nodes.map((n) => (n.content ?? []).map((c) => c.text ?? '').join(''));

describe('conversionTargets', () => {
  it.each<[string, NodeJSON, ConvertTarget[]]>([
    ['bullet list', list({}, li('bullet', false, p('a'))), ['ordered', 'task', 'blockquote', 'qaBlock', 'codeBlock', 'paragraphs']],
    ['task list', list({}, li('task', true, p('a'))), ['bullet', 'ordered', 'blockquote', 'qaBlock', 'codeBlock', 'paragraphs']],
    ['list of unknown marker reads as bullet', list({}, { type: 'listItem', content: [p('a')] }), ['ordered', 'task', 'blockquote', 'qaBlock', 'codeBlock', 'paragraphs']],
    ['list holding a table keeps only markers', list({}, li('ordered', false, p('a')), li('ordered', false, p('b'), table)), ['bullet', 'task']],
    ['code block', code('a\nb'), ['bullet', 'ordered', 'task', 'blockquote', 'qaBlock', 'paragraphs']],
    ['empty code block: no paragraphs', code(''), ['bullet', 'ordered', 'task', 'blockquote', 'qaBlock']],
    ['blockquote', quote(p('a')), ['bullet', 'ordered', 'task', 'qaBlock', 'codeBlock', 'paragraphs']],
    ['q&a', qa([p('q'), p('a')]), ['bullet', 'ordered', 'task', 'blockquote', 'codeBlock', 'paragraphs']],
    ['recipe with a table in "do" does not flatten', recipe(p('g'), table, p('r')), []],
    ['table is not convertible', table, []],
    ['paragraph is not convertible', p('x'), []],
  ])('%s', (_n, block, want) => {
    expect(conversionTargets(block)).toEqual(want);
  });
});

describe('flatten and lines', () => {
  it.each<[string, NodeJSON, string[] | null]>([
    ['code: one paragraph per line, empty lines kept', code('a\n\nb'), ['a', '', 'b']],
    ['recipe prefixes the first paragraph of each slot', recipe(p('flour'), list({}, li('bullet', false, p('mix')), li('bullet', false, p('bake'))), p('loaf')), ['given: flour', 'do: mix', 'bake', 'result: loaf']],
    ['decision prefixes', decision(p('a or b'), p('b'), p('cheaper')), ['considered: a or b', 'chose: b', 'because: cheaper']],
    ['q&a prefixes only paragraphs with content', qa([p('why'), p()], [p(), p('so')]), ['Q: why', '', '', 'A: so']],
    ['horizontal rule', { type: 'horizontalRule' }, ['---']],
    ['heading becomes a paragraph', { type: 'heading', attrs: { level: 2 }, content: [t('h')] }, ['h']],
    ['table does not flatten', table, null],
    ['chart does not flatten', { type: 'chart', attrs: {} }, null],
  ])('%s', (_n, node, want) => {
    const f = flatten(node);
    expect(f === null ? null : texts(f)).toEqual(want);
  });

  it('a prefix joins the leading plain text and stays apart from marked text', () => {
    const marked = qa([{ type: 'paragraph', content: [t('bold', [{ type: 'bold' }]), t(' rest')] }, p('plain')]);
    const [q, a] = flatten(marked)!;
    expect(q!.content).toEqual([t('Q: '), t('bold', [{ type: 'bold' }]), t(' rest')]);
    expect(a!.content).toEqual([t('A: plain')]);
  });

  it('paragraphs made from a node keep its pin id', () => {
    expect(flatten(code('a\nb', 'pin-1'))!.map((n) => n.attrs?.pinId)).toEqual(['pin-1', 'pin-1']);
    expect(flatten(quote(p('a', 'pin-2')))![0]!.attrs?.pinId).toBe('pin-2');
  });

  it('lines keep hard breaks and drop the slot prefixes', () => {
    const withBreak: NodeJSON = { type: 'paragraph', content: [t('one'), { type: 'hardBreak' }, t('two')] };
    expect(linesOf(recipe(withBreak, p('do'), p()))).toEqual(['one\ntwo', 'do', '']);
  });
});

describe('convertBlock', () => {
  const schema = editorSchema();
  // Every result must be a document the editor accepts.
  const build = (nodes: NodeJSON[]) => nodes.map((n) => {
    const node = schema.nodeFromJSON(n);
    node.check();
    return node;
  });

  it('a list to another marker remarks every item at every depth; checked only for task', () => {
    const src = list({ blockTitle: 'todo', pinId: 'pin-9' }, li('task', true, p('a'), list({}, li('task', true, p('b')))), li('task', false, p('c')));
    const [toBullet] = convertBlock(src, 'bullet')!;
    const markers: unknown[] = [];
    const walk = (n: NodeJSON) => {
      if (n.type === 'listItem') markers.push([n.attrs?.marker, n.attrs?.checked]);
      n.content?.forEach(walk);
    };
    walk(toBullet!);
    expect(markers).toEqual([['bullet', false], ['bullet', false], ['bullet', false]]);
    expect(toBullet!.attrs).toMatchObject({ blockTitle: 'todo', pinId: 'pin-9' });
    const [back] = convertBlock(toBullet!, 'task')!;
    markers.length = 0;
    walk(back!);
    expect(markers).toEqual([['task', false], ['task', false], ['task', false]]);
    // From task to ordered the ticks go.
    markers.length = 0;
    walk(convertBlock(src, 'ordered')![0]!);
    expect(markers.every((m) => (m as unknown[])[1] === false)).toBe(true);
    build([toBullet!, back!]);
  });

  it('a recipe to a bullet list gives given/do/result items, title carried, no pin', () => {
    const [l] = convertBlock({ ...recipe(p('flour'), p('knead'), p('loaf')), attrs: { blockTitle: 'bread', pinId: 'p' } }, 'bullet')!;
    expect(l!.attrs).toMatchObject({ blockTitle: 'bread', pinId: null });
    expect(l!.content!.map((i) => [i.attrs?.marker, i.attrs?.checked, texts(i.content!)[0]])).toEqual([
      ['bullet', false, 'given: flour'],
      ['bullet', false, 'do: knead'],
      ['bullet', false, 'result: loaf'],
    ]);
    build([l!]);
  });

  it('code to plain paragraphs: one paragraph per line', () => {
    const out = convertBlock(code('let a = 1\n\nreturn a'), 'paragraphs')!;
    expect(texts(out)).toEqual(['let a = 1', '', 'return a']);
    build(out);
  });

  it('nothing flattened gives one empty item, quote paragraph or pair; paragraphs refused', () => {
    const empty = code('');
    for (const target of ['bullet', 'ordered', 'task'] as const) {
      const [l] = convertBlock(empty, target)!;
      expect(l!.content).toHaveLength(1);
      expect(l!.content![0]!.content).toEqual([{ type: 'paragraph', attrs: { blockId: null, pinId: null } }]);
      build([l!]);
    }
    expect(convertBlock(empty, 'blockquote')![0]!.content).toHaveLength(1);
    expect(convertBlock(empty, 'qaBlock')![0]!.content).toHaveLength(1);
    expect(convertBlock(empty, 'paragraphs')).toBeNull();
  });

  it('q&a pairs up paragraphs, a lone last one with an empty answer', () => {
    const [q] = convertBlock(quote(p('a'), p('b'), p('c')), 'qaBlock')!;
    expect(q!.content!.map((pair) => texts(pair.content!))).toEqual([['a', 'b'], ['c', '']]);
    build([q!]);
  });

  it('to a code block joins the lines; language cleared; no text node when empty', () => {
    const [c] = convertBlock(list({ blockTitle: 'steps' }, li('bullet', false, p('one')), li('bullet', false, p('two'))), 'codeBlock')!;
    expect(c).toEqual({ type: 'codeBlock', attrs: { blockId: null, pinId: null, blockTitle: 'steps', language: null }, content: [t('one\ntwo')] });
    const [blank] = convertBlock(quote(p()), 'codeBlock')!;
    expect(convertBlock(qa([p(), p()]), 'codeBlock')![0]!.content).toEqual([t('\n')]);
    expect(blank!.content).toBeUndefined();
    build([c!, blank!]);
  });

  it.each<[string, NodeJSON, ConvertTarget]>([
    ['a kind to itself', code('x'), 'codeBlock'],
    ['a list to its own marker', list({}, li('ordered', false, p('a'))), 'ordered'],
    ['a block that does not flatten', recipe(p('g'), table, p('r')), 'bullet'],
  ])('refuses %s', (_n, block, target) => {
    expect(convertBlock(block, target)).toBeNull();
  });

  it('every allowed target of every kind builds in the schema', () => {
    const blocks = [list({}, li('bullet', false, p('a'))), code('a\nb'), quote(p('a')), qa([p('q'), p('a')]), recipe(p('g'), p('d'), p('r')), decision(p('c'), p('x'), p('y'))];
    for (const b of blocks) for (const target of conversionTargets(b)) build(convertBlock(b, target)!);
  });
});
