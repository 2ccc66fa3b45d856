import { describe, expect, it } from 'vitest';
import { EditorState } from '@tiptap/pm/state';
import { editorSchema } from '../schema/extensions';
import { findPlugin, findState, replaceAllTr, replaceCurrentTr, setQueryTr, stepTr } from './extension';

function start(...texts: string[]): EditorState {
  const schema = editorSchema();
  const doc = schema.nodeFromJSON({ type: 'doc', content: texts.map((text) => ({ type: 'paragraph', content: [{ type: 'text', text }] })) });
  return EditorState.create({ doc, plugins: [findPlugin()] });
}

function run(state: EditorState, f: (s: EditorState, tr: ReturnType<EditorState['tr']['setMeta']>) => boolean): [EditorState, boolean] {
  const tr = state.tr;
  const ok = f(state, tr);
  return [ok ? state.apply(tr) : state, ok];
}

const query = (s: EditorState, q: string) => run(s, (_st, tr) => setQueryTr(tr, q))[0];
const replace = (s: EditorState, text: string) => run(s, (st, tr) => replaceCurrentTr(st, tr, text));
const summary = (s: EditorState) => {
  const f = findState(s);
  return { text: s.doc.textContent, total: f.matches.length, active: f.activeIdx };
};

describe('replacing', () => {
  it('replaces each occurrence in turn and never makes a replacement holding the query active', () => {
    let s = query(start('cat dog cat', 'cat'), 'cat');
    expect(summary(s)).toEqual({ text: 'cat dog catcat', total: 3, active: 0 });
    const seen: ReturnType<typeof summary>[] = [];
    // Bounded: without the rule a replacement holding the query is replaced forever.
    for (let ok = true, i = 0; ok && i < 6; i++) {
      [s, ok] = replace(s, 'cats');
      seen.push(summary(s));
    }
    expect(seen).toEqual([
      { text: 'cats dog catcat', total: 3, active: 1 },
      { text: 'cats dog catscat', total: 3, active: 2 },
      { text: 'cats dog catscats', total: 3, active: -1 },
      { text: 'cats dog catscats', total: 3, active: -1 },
    ]);
    expect(stepTr(s, null, 1)).toBe(false);
    expect(replaceAllTr(s, null, 'x')).toBe(false);
  });

  it('forgets replacements when the query changes, keeps them for the same query', () => {
    let s = query(start('cat cat'), 'cat');
    [s] = replace(s, 'cats');
    expect(summary(query(s, 'cat')).active).toBe(1);
    const other = query(query(s, 'ca'), 'cat');
    expect(summary(other).active).toBe(0);
  });

  it('maps replacements through later edits', () => {
    let s = query(start('cat cat'), 'cat');
    [s] = replace(s, 'cats');
    // Typing in front of everything moves the kept range with the text.
    s = s.apply(s.tr.insertText('the ', 1));
    expect(summary(s)).toEqual({ text: 'the cats cat', total: 2, active: 1 });
    [s] = replace(s, 'cats');
    expect(summary(s)).toEqual({ text: 'the cats cats', total: 2, active: -1 });
  });

  it('replace all with an empty text deletes every occurrence', () => {
    let s = query(start('aXbxc', 'x'), 'x');
    [s] = run(s, (st, tr) => replaceAllTr(st, tr, ''));
    expect(summary(s)).toEqual({ text: 'abc', total: 0, active: -1 });
  });

  it('replace all keeps its replacements inactive and drops no other text', () => {
    let s = query(start('one two one', 'xone'), 'one');
    [s] = run(s, (st, tr) => replaceAllTr(st, tr, 'one!'));
    expect(summary(s)).toEqual({ text: 'one! two one!xone!', total: 3, active: -1 });
  });

  it('replaces as plain text, without the marks of the match', () => {
    const schema = editorSchema();
    const doc = schema.nodeFromJSON({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'bold', marks: [{ type: 'bold' }] }] }] });
    let s = query(EditorState.create({ doc, plugins: [findPlugin()] }), 'bold');
    [s] = replace(s, 'new');
    expect(s.doc.firstChild!.firstChild!.marks).toEqual([]);
  });
});

describe('keeping matches current', () => {
  it.each([
    ['clamps to the last match when the list got shorter', 'a a a', 2, [5, 6], 1],
    ['becomes -1 when nothing matches', 'a', 0, [1, 2], -1],
    ['stays where it was', 'a a a', 1, [5, 6], 1],
  ] as [string, string, number, [number, number], number][])('%s', (_n, text, steps, del, want) => {
    let s = query(start(text), 'a');
    for (let i = 0; i < steps; i++) s = run(s, (st, tr) => stepTr(st, tr, 1))[0];
    s = s.apply(s.tr.delete(del[0], del[1]));
    expect(findState(s).activeIdx).toBe(want);
  });
});
