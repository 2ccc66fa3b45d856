import { describe, expect, it } from 'vitest';
import { editorSchema } from '../../editor/schema/extensions';
import { readStoredDoc } from '../../editor/schema/load';
import { earlyInput, pageTextLines, positionOf, readPageText } from './pageText';

const text = (t: string, marks?: string[]) => ({ type: 'text', text: t, ...(marks ? { marks: marks.map((type) => ({ type })) } : {}) });
const para = (...content: object[]) => ({ type: 'paragraph', content });
const doc = (...content: object[]) => ({ type: 'doc', content });

// The editor's text blocks, as the editor reads the stored document.
function editorLines(stored: unknown) {
  const node = editorSchema().nodeFromJSON(readStoredDoc(stored, 'page-1').doc);
  const lines: string[] = [];
  node.descendants((n) => {
    if (!n.isTextblock) return true;
    let line = '';
    n.forEach((c) => (line += c.isText ? c.text : c.type.name === 'hardBreak' ? '\n' : ''));
    lines.push(line);
    return false;
  });
  return { node, lines };
}

describe('the first screen reads the page as the editor does', () => {
  it.each<[string, unknown]>([
    ['paragraphs with marks', doc(para(text('alpha '), text('bold', ['bold']), text(' and '), text('it', ['italic', 'strike'])), para(text('two')))],
    ['headings and a break', doc({ type: 'heading', attrs: { level: 3 }, content: [text('head')] }, para(text('a'), { type: 'hardBreak' }, text('b')))],
    ['lists, nested, and a quote', doc(
      { type: 'list', content: [
        { type: 'listItem', attrs: { marker: 'task', checked: true }, content: [para(text('done')), { type: 'list', content: [{ type: 'listItem', attrs: { marker: 'ordered' }, content: [para(text('inner'))] }] }] },
      ] },
      { type: 'blockquote', content: [para(text('quoted'))] },
      { type: 'codeBlock', content: [text('x = 1\ny = 2')] },
      { type: 'horizontalRule' },
      para(),
    )],
    ['the stored JSON text', JSON.stringify(doc(para(text('as stored'))))],
    ['an empty page', null],
  ])('%s', (_name, stored) => {
    const blocks = readPageText(stored);
    expect(blocks).not.toBeNull();
    const { node, lines } = editorLines(stored);
    expect(pageTextLines(blocks!)).toEqual(lines);
    // Every line's offsets land on the same place in the editor's document.
    lines.forEach((line, index) => {
      for (const at of [0, line.length]) {
        const $pos = node.resolve(positionOf(node, { index, at }));
        expect($pos.parent.isTextblock).toBe(true);
        expect($pos.parentOffset).toBe(at);
      }
    });
  });

  it('past the last line is the end of the last one; an offset past a line its end', () => {
    const { node } = editorLines(doc(para(text('one')), para(text('last'))));
    expect(node.resolve(positionOf(node, { index: 9, at: 0 })).parentOffset).toBe(4);
    expect(node.resolve(positionOf(node, { index: 0, at: 99 })).parentOffset).toBe(3);
  });

  it.each<[string, unknown]>([
    ['not JSON', '{"type":'],
    ['not a document', { type: 'paragraph' }],
    ['content that is not a list', { type: 'doc', content: 'x' }],
    ['an unknown node with content', doc({ type: 'mystery', content: [para(text('x'))] })],
    ['a text without its text', doc(para({ type: 'text' }))],
  ])('%s is left to the editor', (_name, stored) => {
    expect(readPageText(stored)).toBeNull();
  });
});

describe('what is kept of the typing before the editor', () => {
  it.each<[string, string | null, unknown]>([
    ['insertText', 'a', { kind: 'text', text: 'a' }],
    ['insertText', null, null],
    ['insertParagraph', null, { kind: 'key', key: 'Enter' }],
    ['insertLineBreak', null, { kind: 'key', key: 'Shift-Enter' }],
    ['deleteContentBackward', null, { kind: 'key', key: 'Backspace' }],
    ['deleteContentForward', null, { kind: 'key', key: 'Delete' }],
    ['insertFromPaste', null, null],
    ['formatBold', null, null],
  ])('%s %s', (type, data, want) => {
    expect(earlyInput(type, data)).toEqual(want);
  });
});
