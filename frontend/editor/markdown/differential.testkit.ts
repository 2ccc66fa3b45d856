// Our reader against a reference reader over the published examples of
// CommonMark and of GFM's tables, task items and strike. An example counts
// when the reference reads it with nothing the editor lacks (raw HTML);
// links the page may not follow are compared as their text, as the editor
// keeps them.
import { createRequire } from 'node:module';
import { readMarkdown } from './index';
import { PASTE_FRONT_MATTER } from '../clipboard/markdown';
import { safeHref } from '../schema/links';
import { canonDoc, cmRead, gfmRead, type Node } from './readback.testkit';

export interface Example {
  number: number;
  section: string;
  markdown: string;
}

export interface Outcome {
  example: Example;
  inScope: boolean;
  same: boolean;
  lost: string;
  ours: Node[];
  reference: Node[];
}

// The package's examples write a tab as an arrow (U+2192).
export function commonmarkExamples(): Example[] {
  const examples = createRequire(import.meta.url)('commonmark-spec') as { tests: { markdown: string; section: string; number: number }[] };
  return examples.tests.map((t) => ({ number: t.number, section: t.section, markdown: t.markdown.replace(/\u2192/g, '\t') }));
}

const hasHtml = (nodes: Node[]): boolean => nodes.some((n) => n.type === 'html' || hasHtml(n.content ?? []));

// Link marks the editor would not hold become plain text; neighbours merge again.
function editorLinks(nodes: Node[]): Node[] {
  const out: Node[] = [];
  for (const n of nodes) {
    let m: Node = n;
    if (n.marks) {
      const marks = n.marks.filter((k) => k.type !== 'link' || safeHref(k.href) !== null).map((k) => (k.type === 'link' ? { ...k, href: decoded(k.href ?? '') } : k));
      m = { ...n, ...(marks.length ? { marks } : {}) };
      if (!marks.length) delete m.marks;
    }
    if (m.content) m = { ...m, content: editorLinks(m.content) };
    const prev = out[out.length - 1];
    if (m.type === 'text' && prev?.type === 'text' && JSON.stringify(prev.marks) === JSON.stringify(m.marks)) out[out.length - 1] = { ...prev, text: prev.text! + m.text! };
    else out.push(m);
  }
  return out;
}

// What a list item holds beyond paragraphs, lists and quotes becomes a
// paragraph there, as the editor's items hold: code keeps its lines as code text.
function editorItems(nodes: Node[], inItem = false): Node[] {
  return nodes.map((n) => {
    const content = n.content ? editorItems(n.content, n.type === 'listItem') : undefined;
    const m: Node = content ? { ...n, content } : n;
    // A quote holds at least an empty paragraph.
    if (n.type === 'blockquote' && content?.length === 0) return { ...m, content: [{ type: 'paragraph', content: [] }] };
    if (!inItem || ['paragraph', 'list', 'blockquote'].includes(n.type)) return m;
    if (n.type === 'codeBlock') {
      const parts: Node[] = [];
      (n.text ?? '').replace(/\n$/, '').split('\n').forEach((l, i) => {
        if (i > 0) parts.push({ type: 'hardBreak' });
        if (l !== '') parts.push({ type: 'text', text: l, marks: [{ type: 'code' }] });
      });
      return { type: 'paragraph', content: parts };
    }
    if (n.type === 'heading') return { type: 'paragraph', content: n.content ?? [] };
    const text = [...letters([m]).keys()].length ? plain(m).trim() : '';
    return { type: 'paragraph', content: text ? [{ type: 'text', text }] : [] };
  });
}

const plain = (n: Node): string => (n.text ?? '') + (n.content ?? []).map(plain).join('');

// Destinations as written: readers differ in how they percent-encode them.
function decoded(href: string): string {
  try {
    return decodeURI(href);
  } catch {
    return href;
  }
}

// Every character that is not white space, with how often it occurs.
function letters(nodes: Node[], into = new Map<string, number>()): Map<string, number> {
  for (const n of nodes) {
    for (const c of (n.text ?? '') + String(n.attrs?.alt ?? '')) if (!/\s/.test(c)) into.set(c, (into.get(c) ?? 0) + 1);
    letters(n.content ?? [], into);
  }
  return into;
}

function lostText(reference: Node[], ours: Node[]): string {
  const want = letters(reference);
  const got = letters(ours);
  let lost = '';
  for (const [c, n] of want) if ((got.get(c) ?? 0) < n) lost += c;
  return lost;
}

/** How our reader, as a paste reads, compares with `reference` on one example. */
export function compare(example: Example, reference: (md: string) => Node[]): Outcome {
  const ref = reference(example.markdown);
  const inScope = !hasHtml(ref);
  const want = editorItems(editorLinks(ref));
  const ours = editorLinks(canonDoc(readMarkdown(PASTE_FRONT_MATTER + '\n' + example.markdown), true));
  // An empty document is one empty paragraph in the editor.
  const empty = (n: Node[]) => n.length === 0 || (n.length === 1 && n[0]!.type === 'paragraph' && !n[0]!.content?.length);
  const same = JSON.stringify(want) === JSON.stringify(ours) || (empty(want) && empty(ours));
  return { example, inScope, same, lost: lostText(want, ours), ours, reference: want };
}

export const commonmarkReference = cmRead;
export const gfmReference = gfmRead;
