// The Markdown side of copy and paste. The Markdown writer and reader of the
// page format live with the export (they register here when loaded); until
// then a copy carries no `text/markdown` and Markdown pastes go on to the
// next rule.
import type { NodeJSON } from '../schema/json';
import { stripPinIds } from '../schema/pins';
import { stripBlockIds } from '../ids/blockIds';

export interface MarkdownPage {
  id: string;
  date: string;
  page_number: number;
  content: NodeJSON;
  pins: unknown[];
  blockLines: 'clipboard';
}

export interface MarkdownCodec {
  // A whole page file, front matter first.
  writePage(page: MarkdownPage): string;
  // A whole page file back into its document; null when it does not parse.
  readPage(text: string): NodeJSON | null;
}

let codec: MarkdownCodec | null = null;

export function registerMarkdownCodec(c: MarkdownCodec | null): void {
  codec = c;
}

export function markdownCodec(): MarkdownCodec | null {
  return codec;
}

export const PASTE_FRONT_MATTER = ['---', 'quorvel: 1', 'page_id: paste', 'date: 1970-01-01', 'page_number: 1', '---'].join('\n');

// The leading "---" … "---" block cut away.
export function cutFrontMatter(text: string): string {
  const m = /^---\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/.exec(text);
  return (m ? text.slice(m[0].length) : text).replace(/^\s*\n/, '');
}

export function selectionMarkdown(doc: NodeJSON, c: MarkdownCodec | null = codec): string {
  if (!c) return '';
  try {
    const text = c.writePage({ id: 'selection', date: '1970-01-01', page_number: 1, content: doc, pins: [], blockLines: 'clipboard' });
    return cutFrontMatter(text).trim();
  } catch (e) {
    console.warn('markdown copy failed:', e);
    return '';
  }
}

// Top-level nodes of a Markdown paste, ids removed; null when not taken.
export function markdownPasteNodes(text: string, c: MarkdownCodec | null = codec): NodeJSON[] | null {
  if (!c) return null;
  try {
    const doc = c.readPage(PASTE_FRONT_MATTER + '\n' + text);
    const nodes = doc?.content;
    if (!nodes || !nodes.length) return null;
    return nodes.map((n) => stripBlockIds(stripPinIds(n)));
  } catch {
    return null;
  }
}
