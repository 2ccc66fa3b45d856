import { describe, expect, it } from 'vitest';
import { EditorState, type Transaction } from '@tiptap/pm/state';
import { editorSchema } from './extensions';
import { blockIdFixup, liveIdEntries } from './attrs';
import { derivedBlockId } from '../ids/blockIds';
import { META } from './names';

const schema = editorSchema();
const para = (text: string, blockId: string | null = null) => schema.nodes.paragraph!.create({ blockId }, text ? schema.text(text) : null);
const stateOf = (...nodes: ReturnType<typeof para>[]) => EditorState.create({ schema, doc: schema.nodes.doc!.create(null, nodes) });
let n = 0;
const make = () => `new${n++}`;

/** Runs one batch and its fix-up; answers [text, id] per top-level block. */
function batch(state: EditorState, build: (tr: Transaction) => void, pageId: string | null = null): [string, string | null][] {
  n = 0;
  const tr = state.tr;
  build(tr);
  const next = state.apply(tr);
  const fix = blockIdFixup([tr], state, next, pageId, pageId ? undefined : make);
  const done = fix ? next.apply(fix) : next;
  const out: [string, string | null][] = [];
  done.doc.forEach((c) => out.push([c.textContent, c.attrs.blockId as string | null]));
  return out;
}

describe('ids after a batch: the prefer rule mapped through it', () => {
  const base = () => stateOf(para('orig', 'X'), para('other', 'Y'));
  it.each([
    ['a split keeps the id on the first half', (tr: Transaction) => tr.split(3), [['or', 'X'], ['ig', 'new0'], ['other', 'Y']]],
    ['a copy pasted before the block: the block keeps it', (tr: Transaction) => tr.insert(0, para('copy', 'X')), [['copy', 'new0'], ['orig', 'X'], ['other', 'Y']]],
    ['a copy pasted after the block: the block keeps it', (tr: Transaction) => tr.insert(6, para('copy', 'X')), [['orig', 'X'], ['copy', 'new0'], ['other', 'Y']]],
    ['a paste over the block keeps its id on the pasted block', (tr: Transaction) => tr.replaceWith(0, 6, para('pasted', 'X')), [['pasted', 'X'], ['other', 'Y']]],
    ['an emptied keeper yields to the non-empty copy', (tr: Transaction) => tr.delete(1, 5).insert(2, para('copy', 'X')), [['', 'new0'], ['copy', 'X'], ['other', 'Y']]],
    ['a new block without an id gets one', (tr: Transaction) => tr.insert(0, para('fresh')), [['fresh', 'new0'], ['orig', 'X'], ['other', 'Y']]],
  ] as const)('%s', (_n, build, want) => expect(batch(base(), build)).toEqual(want));

  it('a load derives ids from the page and stays out of the history', () => {
    const state = stateOf(para('a'), para('b', 'dup'), para('c', 'dup'));
    const tr = state.tr.setMeta(META.blockIdLoad, true);
    const next = state.apply(tr);
    const fix = blockIdFixup([tr], state, next, 'p1')!;
    expect(fix.getMeta('addToHistory')).toBe(false);
    expect(fix.getMeta(META.blockIdBackfill)).toBe(true);
    expect(liveIdEntries(next.apply(fix).doc).map((e) => e.id)).toEqual([derivedBlockId('p1', [0]), 'dup', derivedBlockId('p1', [2])]);
  });

  it('leaves its own fix-up and unchanged documents alone', () => {
    const state = stateOf(para('a', 'X'));
    const fixTr = state.tr.setMeta(META.blockIdFix, true).insert(0, para('b', 'X'));
    expect(blockIdFixup([fixTr], state, state.apply(fixTr), null, make)).toBeNull();
    const sel = state.tr;
    expect(blockIdFixup([sel], state, state.apply(sel), null, make)).toBeNull();
  });

  it('does not visit inline nodes inside text blocks', () => {
    const att = schema.nodes.attachment!.create({ blob_hash: 'a'.repeat(64) });
    const state = stateOf(schema.nodes.paragraph!.create({ blockId: 'X' }, [schema.text('x'), att]));
    expect(liveIdEntries(state.doc).map((e) => e.path)).toEqual([[0]]);
  });
});
