import { describe, expect, it } from 'vitest';
import { EditorState, TextSelection, type Transaction } from '@tiptap/pm/state';
import { Fragment, Slice } from '@tiptap/pm/model';
import { editorSchema } from '../schema/extensions';
import type { NodeJSON } from '../schema/json';
import { docWords, WordCounter } from './words';

const schema = editorSchema();
const t = (text: string, marks?: { type: string }[]): NodeJSON => (marks ? { type: 'text', text, marks } : { type: 'text', text });
const p = (...c: NodeJSON[]): NodeJSON => ({ type: 'paragraph', ...(c.length ? { content: c } : {}) });
const li = (...c: NodeJSON[]): NodeJSON => ({ type: 'listItem', attrs: { marker: 'bullet', checked: false }, content: c });
const marker = (date: string): NodeJSON => ({ type: 'dayMarker', attrs: { date, whatMatters: 'x y z' } });

const start = (): EditorState =>
  EditorState.create({
    doc: schema.nodeFromJSON({
      type: 'doc',
      content: [
        marker('2026-01-01'),
        p(t('one two three')),
        p(t('four '), t('fi', [{ type: 'bold' }]), t('ve six')),
        { type: 'list', content: [li(p(t('seven'))), li(p(t('eight nine')))] },
        p(),
        p(t('ten')),
      ],
    }),
  });

// The position just inside the end of the n-th top-level block.
function endOf(s: EditorState, n: number): number {
  let pos = 0;
  for (let i = 0; i < n; i++) pos += s.doc.child(i).nodeSize;
  return pos + s.doc.child(n).nodeSize - 1;
}

type Edit = (s: EditorState) => Transaction;
const para = (text: string) => schema.nodeFromJSON(p(t(text)));

// Each row runs on the state the rows before it left; the count after it.
const EDITS: [string, Edit, number][] = [
  ['types a word onto the first paragraph', (s) => s.tr.insertText(' more', endOf(s, 1)), 11],
  ['types a letter inside a word', (s) => s.tr.insertText('x', endOf(s, 1) - 2), 11],
  ['types a space that splits a word', (s) => s.tr.insertText(' ', endOf(s, 1) - 2), 12],
  ['deletes that space again', (s) => s.tr.delete(endOf(s, 1) - 3, endOf(s, 1) - 2), 11],
  ['deletes across two paragraphs, joining their words', (s) => s.tr.delete(endOf(s, 1) - 2, endOf(s, 2) - 12), 10],
  ['splits a paragraph before a word', (s) => s.tr.split(endOf(s, 1) - 3), 10],
  ['pastes three paragraphs into a paragraph', (s) => s.tr.replace(endOf(s, 1) - 1, endOf(s, 1) - 1, new Slice(Fragment.from([para('a b'), para('c'), para('d e f')]), 1, 1)), 15],
  ['pastes text with a line break in it between two blocks', (s) => s.tr.insertText('g\nh', endOf(s, 0) + 1), 17],
  ['types into the empty paragraph', (s) => s.tr.insertText('alone', endOf(s, s.doc.childCount - 2)), 18],
  ['inserts a day marker between blocks: its text is never counted', (s) => s.tr.insert(endOf(s, 1) + 1, schema.nodeFromJSON(marker('2026-01-02'))), 18],
  ['bolds half a word: still one word', (s) => s.tr.addMark(endOf(s, 2) - 2, endOf(s, 2), schema.marks.bold!.create()), 18],
  ['types into a list item', (s) => s.tr.insertText(' and more', endOf(s, s.doc.childCount - 3) - 3), 20],
  ['deletes a whole list', (s) => {
    let at = 0;
    let i = 0;
    for (; s.doc.child(i).type.name !== 'list'; i++) at += s.doc.child(i).nodeSize;
    return s.tr.delete(at, at + s.doc.child(i).nodeSize);
  }, 15],
  ['selects all and types over it', (s) => s.tr.setSelection(TextSelection.create(s.doc, 1, s.doc.content.size - 1)).insertText('fresh start'), 2],
  ['deletes everything', (s) => s.tr.delete(0, s.doc.content.size), 0],
];

describe('the word count kept per block', () => {
  it('equals the whole-document count after every edit of a table of them', () => {
    const counter = new WordCounter();
    let s = start();
    expect(counter.count(s.doc)).toBe(docWords(s.doc));
    expect(counter.count(s.doc)).toBe(10);
    for (const [what, edit, want] of EDITS) {
      s = s.apply(edit(s));
      const whole = docWords(s.doc);
      expect(counter.count(s.doc), what).toBe(whole);
      expect(whole, what).toBe(want);
    }
  });

  it('gives the right count to a document it never saw, and to an older one again', () => {
    const counter = new WordCounter();
    const a = start();
    const b = a.apply(a.tr.insertText(' eleven twelve', endOf(a, a.doc.childCount - 1)));
    expect(counter.count(b.doc)).toBe(12);
    expect(counter.count(a.doc)).toBe(10);
    expect(counter.count(schema.nodeFromJSON({ type: 'doc', content: [p()] }))).toBe(0);
  });
});
