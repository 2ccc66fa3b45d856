// A page's word count: its text with day markers left out, every block
// starting a new word. Counted per top-level block and kept per block node:
// nodes are immutable and an edit replaces only the blocks it touches, so
// after a key only the changed block is counted again.
import type { Node as PMNode } from '@tiptap/pm/model';

const words = (s: string): number => s.split(/\s+/).filter(Boolean).length;

// The text of one top-level block as the whole count reads it: a day
// marker holds none, a block opens with a space.
function blockText(block: PMNode): string {
  if (block.type.name === 'dayMarker') return '';
  const parts: string[] = [' '];
  block.descendants((n) => {
    if (n.type.name === 'dayMarker') return false;
    if (n.isText) parts.push(n.text ?? '');
    else if (n.isBlock) parts.push(' ');
    return true;
  });
  return parts.join('');
}

// The whole document at once, as the count always was.
export function docWords(doc: PMNode): number {
  const parts: string[] = [];
  doc.descendants((node) => {
    if (node.type.name === 'dayMarker') return false;
    if (node.isText) parts.push(node.text ?? '');
    else if (node.isBlock) parts.push(' ');
    return true;
  });
  return words(parts.join(''));
}

export class WordCounter {
  private byBlock = new WeakMap<PMNode, number>();

  // Equal to `docWords(doc)`. A block opens with a space (or, a day marker,
  // holds nothing), so no word runs across two top-level blocks and the
  // counts add up; a top-level inline node would break that, and then the
  // document is counted whole.
  count(doc: PMNode): number {
    let total = 0;
    let whole = false;
    doc.forEach((child) => {
      if (whole) return;
      if (!child.isBlock) {
        whole = true;
        return;
      }
      let n = this.byBlock.get(child);
      if (n === undefined) {
        n = words(blockText(child));
        this.byBlock.set(child, n);
      }
      total += n;
    });
    return whole ? docWords(doc) : total;
  }
}
