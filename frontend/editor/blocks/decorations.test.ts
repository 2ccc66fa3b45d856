import { describe, expect, it } from 'vitest';
import { EditorState, type Transaction } from '@tiptap/pm/state';
import type { DecorationSet } from '@tiptap/pm/view';
import { editorSchema } from '../schema/extensions';
import { nextPinnedMarks, pinnedMarks } from './decorations';
import { nextQaChips, qaChips } from './keys';

const schema = editorSchema();
const N = schema.nodes;
const para = (text: string, pinId: string | null = null) => N.paragraph!.create({ pinId }, text ? schema.text(text) : null);
const pair = (q: string, a: string) => N.qaPair!.create(null, [para(q), para(a)]);

// "pinned" 0..8 (text 1..7), "plain" 8..15 (text 9..14), then a Q&A block
// at 15: "why" 18..21 with an empty answer at 23, "how" 27..30 answered "so" 32..34.
const doc = () => N.doc!.create(null, [para('pinned', 'p1'), para('plain'), N.qaBlock!.create(null, [pair('why', ''), pair('how', 'so')]), para('end', 'p2')]);
const seen = (set: DecorationSet) => set.find().map((d) => ({ from: d.from, to: d.to, spec: (d as unknown as { type: { attrs?: unknown } }).type.attrs ?? null }));

describe('block marks and open chips follow changed text as if drawn anew', () => {
  const bold = schema.marks.bold!.create();
  it.each([
    ['a letter typed in a pinned block', (tr: Transaction) => tr.insertText('x', 4)],
    ['a letter typed before the Q&A block', (tr: Transaction) => tr.insertText('x', 10)],
    ['text deleted in a block', (tr: Transaction) => tr.delete(9, 12)],
    ['an open question answered', (tr: Transaction) => tr.insertText('because', 23)],
    ['an answer emptied', (tr: Transaction) => tr.delete(32, 34)],
    ['a question emptied', (tr: Transaction) => tr.delete(18, 21)],
    ['bold across blocks', (tr: Transaction) => tr.addMark(2, 12, bold)],
    ['a block split', (tr: Transaction) => tr.split(4)],
    ['a pin taken off', (tr: Transaction) => tr.setNodeMarkup(0, undefined, { pinId: null })],
    ['a pinned block pasted', (tr: Transaction) => tr.insert(8, para('copy', 'p3'))],
    ['the Q&A block deleted', (tr: Transaction) => tr.delete(15, 15 + tr.doc.child(2).nodeSize)],
  ] as const)('%s', (_name, build) => {
    const state = EditorState.create({ schema, doc: doc() });
    const tr = state.tr;
    build(tr);
    const next = state.apply(tr);
    expect(seen(nextPinnedMarks(tr, pinnedMarks(state), next))).toEqual(seen(pinnedMarks(next)));
    expect(seen(nextQaChips(tr, qaChips(state.doc)))).toEqual(seen(qaChips(next.doc)));
  });
});
