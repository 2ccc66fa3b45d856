// Page documents and what other readers read, in one comparable form: the
// tests that hold our writer and reader against CommonMark (commonmark.js)
// and a GFM reader (markdown-it with tables, strike and autolinks) share it.
// What plain Markdown cannot hold is compared in the form it takes there:
// a block title is a bold line directly before its block (or first in its
// list item), a mention is the text "[[label]]".
import * as commonmark from 'commonmark';
import MarkdownIt from 'markdown-it';
type Token = ReturnType<InstanceType<typeof MarkdownIt>['parse']>[number];
import type { NodeJSON } from '../schema/json';
import { safeHref } from '../schema/links';

// ---- one comparable form ------------------------------------------------------

export type Node = { type: string; attrs?: Record<string, unknown>; text?: string; marks?: { type: string; href?: string }[]; content?: Node[] };

const MARK_ORDER = ['link', 'bold', 'italic', 'strike', 'underline', 'code'];

function sortMarks(marks: { type: string; href?: string }[]): { type: string; href?: string }[] | undefined {
  // Code text carries no other mark in the editor, but a link it may follow keeps its text linked.
  const link = marks.find((m) => m.type === 'link' && safeHref(m.href) !== null);
  if (marks.some((m) => m.type === 'code')) return [link ?? { type: 'code' }];
  // The editor holds a mark once: emphasis inside emphasis is one.
  const once = marks.filter((m, i) => marks.findIndex((o) => o.type === m.type) === i);
  const out = once.sort((a, b) => MARK_ORDER.indexOf(a.type) - MARK_ORDER.indexOf(b.type));
  return out.length ? out : undefined;
}

function mergeTexts(content: Node[]): Node[] {
  const out: Node[] = [];
  for (const n of content) {
    const prev = out[out.length - 1];
    if (n.type === 'text' && n.text === '') continue;
    if (n.type === 'text' && prev?.type === 'text' && JSON.stringify(prev.marks) === JSON.stringify(n.marks)) prev.text += n.text!;
    else out.push(n);
  }
  return out;
}

/** A page document in the comparable form; `plain` gives what a CommonMark reader can know. */
export function canon(n: NodeJSON, plain: boolean): Node[] {
  const a = (n.attrs ?? {}) as Record<string, unknown>;
  const title = typeof a.blockTitle === 'string' && a.blockTitle.trim() !== '' ? { blockTitle: a.blockTitle.trim() } : {};
  const kids = (c: NodeJSON[] | undefined) => (c ?? []).flatMap((k) => canon(k, plain));
  switch (n.type) {
    case 'text': {
      const marks = sortMarks(
        (n.marks ?? []).map((m) => (m.type === 'link' ? { type: 'link', href: String(m.attrs?.href ?? '') } : { type: m.type })),
      );
      return [{ type: 'text', text: n.text ?? '', ...(marks ? { marks } : {}) }];
    }
    case 'pageRef':
    case 'pinRef': {
      const label = String(a.labelSnapshot ?? a.targetId ?? a.pinId ?? '?');
      return plain ? [{ type: 'text', text: `[[${label}]]` }] : [{ type: 'ref', attrs: { label } }];
    }
    case 'hardBreak':
      return [{ type: 'hardBreak' }];
    case 'paragraph':
      return [{ type: 'paragraph', content: mergeTexts(kids(n.content)) }];
    case 'heading':
      return [{ type: 'heading', attrs: { level: Math.min(3, Number(a.level ?? 1)) }, content: mergeTexts(kids(n.content)) }];
    case 'codeBlock': {
      const text = (n.content ?? []).map((k) => k.text ?? '').join('');
      const language = typeof a.language === 'string' && a.language.trim() !== '' ? a.language.trim() : null;
      // Every reader ends the code with a newline.
      return [{ type: 'codeBlock', attrs: { language, ...title }, text: text === '' || text.endsWith('\n') ? text : text + '\n' }];
    }
    case 'list': {
      // A start past nine digits is no list number; the list counts from 1.
      const start = Number.isInteger(a.start) && (a.start as number) >= 0 && (a.start as number) <= 999_999_999 && a.start !== 1 ? { start: a.start } : {};
      const own = { ...start, ...title };
      return [{ type: 'list', ...(Object.keys(own).length ? { attrs: own } : {}), content: kids(n.content) }];
    }
    case 'listItem': {
      const marker = a.marker === 'task' || a.marker === 'ordered' ? a.marker : 'bullet';
      const checked = marker === 'task' ? { checked: a.checked === true } : {};
      return [{ type: 'listItem', attrs: { marker, ...checked, ...title }, content: kids(n.content) }];
    }
    case 'dayMarker':
      return plain
        ? [{ type: 'heading', attrs: { level: 2 }, content: [{ type: 'text', text: `${a.date}${a.whatMatters ? ' — ' + a.whatMatters : ''}` }] }]
        : [{ type: 'dayMarker', attrs: { date: a.date, whatMatters: a.whatMatters ?? '' } }];
    case 'localImage':
      return [{ type: 'image', attrs: { src: a.src, alt: a.alt ?? '' } }];
    default: {
      const node: Node = { type: n.type };
      if (Object.keys(title).length) node.attrs = title;
      if (n.content) node.content = kids(n.content);
      return [node];
    }
  }
}

export const canonDoc = (doc: NodeJSON, plain: boolean) => canon(doc, plain)[0]!.content ?? [];

// ---- what other readers read --------------------------------------------------

interface Block {
  node: Node;
  first: number;
  last: number;
}

// A bold line directly before a block is that block's title; first in a
// list item it is the item's (before its text, or alone on its line).
function arrange(given: Block[], inItem: boolean): Node[] {
  // A comment before an item's first block leaves that block first.
  let lead = 0;
  while (inItem && given[lead]?.node.type === 'nothing') lead++;
  const blocks = given.slice(lead);
  const out: Node[] = [];
  let itemTitle: string | null = null;
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i]!;
    const next = blocks[i + 1];
    const c = b.node.content ?? [];
    const onlyBold = b.node.type === 'paragraph' && c.length > 0 && c.every((k) => k.marks?.length === 1 && k.marks[0]!.type === 'bold' && k.type === 'text');
    const boldText = onlyBold ? c.map((k) => k.text).join('') : '';
    if (inItem && i === 0 && b.node.type === 'paragraph') {
      // "**title**" and a line break: the item's title, then its text.
      const brk = c.findIndex((k) => k.type === 'softbreak' || k.type === 'hardBreak');
      const head = brk > 0 ? c.slice(0, brk) : [];
      if (head.length && head.every((k) => k.type === 'text' && k.marks?.length === 1 && k.marks[0]!.type === 'bold')) {
        itemTitle = head.map((k) => k.text).join('');
        out.push({ ...b.node, content: c.slice(brk + 1) });
        continue;
      }
      if (onlyBold && next && next.first === b.last + 1) {
        itemTitle = boldText;
        out.push({ type: 'paragraph', content: [] });
        continue;
      }
    }
    if (onlyBold && next && next.first === b.last + 1) {
      next.node.attrs = { ...(next.node.attrs ?? {}), blockTitle: boldText };
      continue;
    }
    out.push(b.node);
  }
  const fixed = out.filter((n) => n.type !== 'nothing').map((n) => (n.type === 'paragraph' ? { ...n, content: softSpaces(n.content ?? []) } : n));
  if (inItem) {
    if (fixed[0]?.type !== 'paragraph') fixed.unshift({ type: 'paragraph', content: [] });
    if (itemTitle !== null) (fixed as Node[] & { title?: string }).title = itemTitle;
  }
  return fixed;
}

// A GFM task item: its text starts "[ ]" or "[x]" and white space.
function listItem(blocks: Block[], ordered: boolean): Node {
  let attrs: Record<string, unknown> = { marker: ordered ? 'ordered' : 'bullet' };
  const first = blocks[0]?.node;
  if (first?.type === 'paragraph') {
    first.content = mergeTexts(first.content ?? []);
    const lead = first.content[0];
    const m = lead?.type === 'text' && !lead.marks ? /^\[([ xX])\][ \t]/.exec(lead.text!) : null;
    if (m && !ordered) {
      attrs = { marker: 'task', checked: m[1] !== ' ' };
      lead!.text = lead!.text!.slice(m[0].length);
      first.content = mergeTexts(first.content);
    }
  }
  const children = arrange(blocks, true) as Node[] & { title?: string };
  if (children.title !== undefined) attrs.blockTitle = children.title;
  return { type: 'listItem', attrs, content: [...children] };
}

// A line break inside marked text is a space carrying those marks.
function softMarks(marks: { type: string; href?: string }[]): { marks?: { type: string; href?: string }[] } {
  const all = sortMarks(marks);
  return all ? { marks: all } : {};
}

const softSpaces = (content: Node[]) => mergeTexts(content.map((k) => (k.type === 'softbreak' ? { type: 'text', text: ' ', ...(k.marks ? { marks: k.marks } : {}) } : k)));

function cmInline(node: commonmark.Node): Node[] {
  const out: Node[] = [];
  const marks: { type: string; href?: string }[] = [];
  let under = 0;
  const text = (s: string, extra: { type: string }[] = []) => {
    const all = sortMarks([...marks, ...(under ? [{ type: 'underline' }] : []), ...extra]);
    out.push({ type: 'text', text: s, ...(all ? { marks: all } : {}) });
  };
  const walk = (n: commonmark.Node) => {
    for (let c = n.firstChild; c; c = c.next) {
      switch (c.type) {
        case 'text':
          text(c.literal ?? '');
          break;
        case 'code':
          text(c.literal ?? '', [{ type: 'code' }]);
          break;
        case 'softbreak':
          out.push({ type: 'softbreak', ...softMarks(marks) });
          break;
        case 'linebreak':
          out.push({ type: 'hardBreak' });
          break;
        case 'emph':
        case 'strong':
        case 'link':
          marks.push(c.type === 'link' ? { type: 'link', href: c.destination ?? '' } : { type: c.type === 'emph' ? 'italic' : 'bold' });
          walk(c);
          marks.pop();
          break;
        case 'image': {
          let alt = '';
          const w = c.walker();
          for (let e = w.next(); e; e = w.next()) if (e.entering && (e.node.type === 'text' || e.node.type === 'code')) alt += e.node.literal ?? '';
          out.push({ type: 'image', attrs: { src: c.destination, alt } });
          break;
        }
        case 'html_inline': {
          const h = c.literal ?? '';
          if (h === '<u>') under++;
          else if (h === '</u>') under--;
          else if (!/^<!--(\s*| quorvel[^>]*)-->$/.test(h)) out.push({ type: 'html', text: h });
          else out.push({ type: 'comment' });
          break;
        }
        default:
          out.push({ type: c.type });
      }
    }
  };
  walk(node);
  return dropComments(out);
}

// Our comments read as nothing, and so does the line break after one on a
// line of its own (a list item's pin comment before the item's text).
function dropComments(nodes: Node[]): Node[] {
  return nodes.filter((n, i) => n.type !== 'comment' && !(n.type === 'softbreak' && nodes[i - 1]?.type === 'comment'));
}

function cmBlocks(parent: commonmark.Node, inItem: boolean): Node[] {
  return arrange(cmRaw(parent), inItem);
}

function cmRaw(parent: commonmark.Node): Block[] {
  const blocks: Block[] = [];
  for (let c = parent.firstChild; c; c = c.next) {
    const [first, last] = [c.sourcepos[0][0], c.sourcepos[1][0]];
    const add = (node: Node) => blocks.push({ node, first, last });
    switch (c.type) {
      case 'paragraph':
        add({ type: 'paragraph', content: cmInline(c) });
        break;
      case 'heading':
        add({ type: 'heading', attrs: { level: Math.min(3, c.level) }, content: softSpaces(cmInline(c)) });
        break;
      case 'code_block':
        add({ type: 'codeBlock', attrs: { language: (c.info ?? '').trim() || null }, text: c.literal ?? '' });
        break;
      case 'block_quote':
        add({ type: 'blockquote', content: cmBlocks(c, false) });
        break;
      case 'thematic_break':
        add({ type: 'horizontalRule' });
        break;
      case 'list': {
        const items: Node[] = [];
        for (let it = c.firstChild; it; it = it.next) items.push(listItem(cmRaw(it), c.listType === 'ordered'));
        add({ type: 'list', ...(c.listType === 'ordered' && c.listStart !== 1 ? { attrs: { start: c.listStart } } : {}), content: items });
        break;
      }
      case 'html_block':
        add(htmlBlock(c.literal ?? ''));
        break;
      default:
        add({ type: c.type });
    }
  }
  return blocks;
}

// Our comments carry what the other readers need not know; the empty one
// is a line for a title to stand on and reads as nothing.
function htmlBlock(text: string): Node {
  return /^<!--( quorvel[^>]*|\s*)-->\s*$/.test(text) ? { type: 'nothing' } : { type: 'html', text };
}

export const cmRead = (md: string) => cmBlocks(new commonmark.Parser().parse(md), false);

// markdown-it as a GFM reader: tables, strike, and autolinks of web
// addresses and e-mail addresses (not bare domains, which GFM leaves).
const gfm = new MarkdownIt({ html: true, linkify: true });
gfm.linkify.set({ fuzzyLink: false });

function mdInline(tokens: Token[]): Node[] {
  const out: Node[] = [];
  const marks: { type: string; href?: string }[] = [];
  let under = 0;
  const text = (s: string, extra: { type: string }[] = []) => {
    const all = sortMarks([...marks, ...(under ? [{ type: 'underline' }] : []), ...extra]);
    out.push({ type: 'text', text: s, ...(all ? { marks: all } : {}) });
  };
  const OPEN: Record<string, string> = { strong_open: 'bold', em_open: 'italic', s_open: 'strike' };
  for (const t of tokens) {
    if (t.type === 'text') {
      if (t.content !== '') text(t.content);
    } else if (t.type === 'code_inline') text(t.content, [{ type: 'code' }]);
    else if (t.type === 'softbreak') out.push({ type: 'softbreak', ...softMarks(marks) });
    else if (t.type === 'hardbreak') out.push({ type: 'hardBreak' });
    else if (OPEN[t.type]) marks.push({ type: OPEN[t.type]! });
    else if (t.type === 'link_open') marks.push({ type: 'link', href: String(t.attrGet('href') ?? '') });
    else if (/_close$/.test(t.type)) marks.pop();
    else if (t.type === 'image') out.push({ type: 'image', attrs: { src: t.attrGet('src'), alt: t.content } });
    else if (t.type === 'html_inline') {
      if (t.content === '<u>') under++;
      else if (t.content === '</u>') under--;
      else if (!/^<!--(\s*| quorvel[^>]*)-->$/.test(t.content)) out.push({ type: 'html', text: t.content });
      else out.push({ type: 'comment' });
    } else out.push({ type: t.type });
  }
  return dropComments(out);
}

function mdBlocks(tokens: Token[], from: number, to: number, inItem: boolean): Node[] {
  return arrange(mdRaw(tokens, from, to), inItem);
}

function mdRaw(tokens: Token[], from: number, to: number): Block[] {
  const blocks: Block[] = [];
  let i = from;
  // The index of the token that closes the one at `at`.
  const closing = (at: number) => {
    let depth = 0;
    for (let k = at; k < to; k++) {
      depth += tokens[k]!.nesting;
      if (depth === 0) return k;
    }
    return to - 1;
  };
  while (i < to) {
    const t = tokens[i]!;
    const [first, last] = t.map ? [t.map[0] + 1, t.map[1]] : [0, 0];
    const add = (node: Node) => blocks.push({ node, first, last });
    const end = t.nesting === 1 ? closing(i) : i;
    switch (t.type) {
      case 'paragraph_open':
        add({ type: 'paragraph', content: mdInline(tokens[i + 1]!.children ?? []) });
        break;
      case 'heading_open':
        add({ type: 'heading', attrs: { level: Math.min(3, Number(t.tag.slice(1))) }, content: softSpaces(mdInline(tokens[i + 1]!.children ?? [])) });
        break;
      case 'fence':
      case 'code_block':
        add({ type: 'codeBlock', attrs: { language: t.info.trim() || null }, text: t.content });
        break;
      case 'blockquote_open':
        add({ type: 'blockquote', content: mdBlocks(tokens, i + 1, end, false) });
        break;
      case 'hr':
        add({ type: 'horizontalRule' });
        break;
      case 'bullet_list_open':
      case 'ordered_list_open': {
        const items: Node[] = [];
        for (let k = i + 1; k < end; ) {
          const close = closing(k);
          items.push(listItem(mdRaw(tokens, k + 1, close), t.type === 'ordered_list_open'));
          k = close + 1;
        }
        const start = t.type === 'ordered_list_open' ? Number(t.attrGet('start') ?? 1) : 1;
        add({ type: 'list', ...(start !== 1 ? { attrs: { start } } : {}), content: items });
        break;
      }
      case 'table_open': {
        const rows: Node[] = [];
        for (let k = i; k < end; k++) {
          const r = tokens[k]!;
          if (r.type === 'tr_open') rows.push({ type: 'tableRow', content: [] });
          else if (r.type === 'th_open' || r.type === 'td_open') {
            const content = mergeTexts(mdInline(tokens[k + 1]!.children ?? []));
            rows[rows.length - 1]!.content!.push({ type: r.type === 'th_open' ? 'tableHeader' : 'tableCell', content: [{ type: 'paragraph', content }] });
          }
        }
        // An all-empty header row stands for a table without one.
        const head = rows[0];
        if (head && rows.length > 1 && head.content!.every((c) => c.content![0]!.content!.length === 0)) rows.shift();
        add({ type: 'table', content: rows });
        break;
      }
      case 'html_block':
        add(htmlBlock(t.content));
        break;
      default:
        add({ type: t.type });
    }
    i = end + 1;
  }
  return blocks;
}

export const gfmRead = (md: string) => {
  const tokens = gfm.parse(md, {});
  return mdBlocks(tokens, 0, tokens.length, false);
};

export const hasTable = (n: NodeJSON): boolean => n.type === 'table' || (n.content ?? []).some(hasTable);
export const hasStrike = (n: NodeJSON): boolean => (n.marks ?? []).some((m) => m.type === 'strike') || (n.content ?? []).some(hasStrike);

