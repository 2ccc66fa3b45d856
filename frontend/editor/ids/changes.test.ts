import { describe, expect, it } from 'vitest';
import { EditorState, type Transaction } from '@tiptap/pm/state';
import { editorSchema } from '../schema/extensions';
import { blockIdFixup, wholeDocIdFixup } from '../schema/attrs';
import { META } from '../schema/names';
import { keepsIdNodes } from './changes';

const schema = editorSchema();
const N = schema.nodes;
const para = (text: string, blockId: string | null) => N.paragraph!.create({ blockId }, text ? schema.text(text) : null);
const list = (blockId: string, ...items: string[]) =>
  N.list!.create({ blockId }, items.map((t, i) => N.listItem!.create({ marker: 'bullet' }, para(t, `${blockId}-${i}`))));

// Positions: "one" 1..4, "two" 6..9, the list's item text from 13.
const base = () => EditorState.create({ schema, doc: N.doc!.create(null, [para('one', 'A'), para('two', 'B'), list('L', 'item')]) });

function counter() {
  let n = 0;
  return () => `new${n++}`;
}

// The incremental fix-up after a batch, against the walk of the whole
// document, from a state the fix-up has already seen complete (or not).
function both(start: EditorState, build: (tr: Transaction) => void) {
  const seen = start.apply(start.tr.insertText('x', 1));
  expect(blockIdFixup([seen.tr], start, seen, null, counter())).toBeNull();
  const tr = seen.tr;
  build(tr);
  const next = seen.apply(tr);
  const steps = (t: Transaction | null) => (t ? t.steps.map((s) => s.toJSON()) : null);
  return { kept: keepsIdNodes([tr]), incremental: steps(blockIdFixup([tr], seen, next, null, counter())), whole: steps(wholeDocIdFixup([tr], seen, next, null, counter())) };
}

describe('the id fix-up skips the walk only where the walk would find nothing to do', () => {
  const bold = schema.marks.bold!.create();
  it.each([
    ['a typed letter', (tr: Transaction) => tr.insertText('y', 3), true],
    ['text deleted inside a block', (tr: Transaction) => tr.delete(2, 4), true],
    ['text typed over a selection', (tr: Transaction) => tr.insertText('zz', 2, 4), true],
    ['a letter typed in a list item', (tr: Transaction) => tr.insertText('y', 15), true],
    ['bold across two blocks', (tr: Transaction) => tr.addMark(2, 9, bold), true],
    ['an inline attachment inside a block', (tr: Transaction) => tr.insert(2, N.attachment!.create({ blob_hash: 'a'.repeat(64) })), true],
    ['a split block', (tr: Transaction) => tr.split(3), false],
    ['two blocks joined', (tr: Transaction) => tr.delete(4, 7), false],
    ['a block pasted with an id already used', (tr: Transaction) => tr.insert(0, para('copy', 'B')), false],
    ['a block without an id', (tr: Transaction) => tr.insert(0, para('fresh', null)), false],
    ['an id taken away', (tr: Transaction) => tr.setNodeMarkup(0, undefined, { blockId: null }), false],
    ['a list item split', (tr: Transaction) => tr.split(15, 2), false],
  ] as const)('%s', (_name, build, kept) => {
    const r = both(base(), build);
    expect(r.kept).toBe(kept);
    expect(r.incremental).toEqual(r.whole);
  });

  it('walks again after a batch its own fix-up left with a duplicate', () => {
    const start = base();
    const dup = start.tr.setMeta(META.blockIdFix, true).insert(0, para('copy', 'B'));
    const left = start.apply(dup);
    expect(blockIdFixup([dup], start, left, null, counter())).toBeNull();
    const typed = left.tr.insertText('y', 3);
    const next = left.apply(typed);
    const fix = blockIdFixup([typed], left, next, null, counter());
    expect(fix?.steps.map((s) => s.toJSON())).toEqual(wholeDocIdFixup([typed], left, next, null, counter())?.steps.map((s) => s.toJSON()));
    expect(fix).not.toBeNull();
  });
});
