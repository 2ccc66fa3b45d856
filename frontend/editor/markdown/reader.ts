// Markdown back into a page document. Reads what the writer writes exactly,
// and anything else as well as it can: unrecognised lines become
// paragraphs, and nothing here throws.
import { emptyDoc, type DocJSON, type MarkJSON, type NodeJSON } from '../schema/json';
import { ID_TYPES, PIN_TYPES, TITLE_TYPES, CHART_KINDS } from '../schema/names';
import { safeHref } from '../schema/links';
import { DAY_LINE, DIAGRAM_LANGUAGE, SECTION_HEADS } from './writer';
import { charAt, charBefore } from './chars';

/** Deeper nesting is read as plain paragraphs. */
const MAX_DEPTH = 64;

const PUNCT = /[!-/:-@[-`{-~]/;

/** A backslash before ASCII punctuation is removed. */
export function unescapeText(s: string): string {
  return s.replace(/\\([!-/:-@[-`{-~])/g, '$1');
}

const NAMED: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
const ENTITY = /^&(?:#([0-9]{1,7})|#[xX]([0-9a-fA-F]{1,6})|([A-Za-z]+));/;

/** A character reference at the start of `s`: its text and length, or null. */
function entityAt(s: string, i: number): { text: string; len: number } | null {
  const m = ENTITY.exec(s.slice(i, i + 12));
  if (!m) return null;
  if (m[3] !== undefined) {
    const named = NAMED[m[3]];
    return named === undefined ? null : { text: named, len: m[0].length };
  }
  const cp = m[1] !== undefined ? parseInt(m[1], 10) : parseInt(m[2]!, 16);
  // As CommonMark reads them: nothing and what is no character become U+FFFD.
  const ok = cp > 0 && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
  return { text: ok ? String.fromCodePoint(cp) : '\ufffd', len: m[0].length };
}

// ---- inline -------------------------------------------------------------------

const MARK_RANK = ['link', 'bold', 'code', 'italic', 'strike', 'underline'];

interface Delim {
  ch: '*' | '_' | '~';
  len: number;
  orig: number;
  canOpen: boolean;
  canClose: boolean;
  opens: MarkJSON[];
  closes: MarkJSON[];
  prev: Delim | null;
  next: Delim | null;
}

type Token =
  | { t: 'text'; s: string }
  | { t: 'code'; s: string }
  | { t: 'node'; node: NodeJSON }
  | { t: 'delim'; d: Delim }
  | { t: 'group'; mark: MarkJSON; tokens: Token[] };

const isSpace = (c: string | undefined) => c === undefined || c === ' ' || c === '\n' || c === '\t' || (c > '~' && /\s/u.test(c));
const isPunct = (c: string | undefined) => c !== undefined && /^[!-/:-@[-`{-~\p{P}\p{S}]$/u.test(c);

interface Scan {
  code: Map<number, number>;
  bracket: Map<number, number>;
  underline: Map<number, number>;
}

// One pass from the left, as CommonMark reads: escapes outside code, code
// spans (closed by the next run of the same length, backslashes there being
// literal), matching "[" / "]" and "<u>" / "</u>" outside code.
function scanPairs(s: string): Scan {
  const runsByLen = new Map<number, number[]>();
  for (let i = 0; i < s.length; ) {
    if (s[i] !== '`') {
      i++;
      continue;
    }
    let j = i;
    while (s[j] === '`') j++;
    const list = runsByLen.get(j - i);
    if (list) list.push(i);
    else runsByLen.set(j - i, [i]);
    i = j;
  }
  const cursor = new Map<number, number>();
  const closing = (from: number, len: number): number | undefined => {
    const list = runsByLen.get(len);
    if (!list) return undefined;
    let k = cursor.get(len) ?? 0;
    while (k < list.length && list[k]! < from) k++;
    cursor.set(len, k);
    return list[k];
  };
  const code = new Map<number, number>();
  const bracket = new Map<number, number>();
  const underline = new Map<number, number>();
  const bStack: number[] = [];
  const uStack: number[] = [];
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === '\\') {
      i++;
      continue;
    }
    if (c === '`') {
      let j = i;
      while (s[j] === '`') j++;
      const end = closing(j, j - i);
      if (end !== undefined) {
        code.set(i, end);
        i = end + (j - i) - 1;
      } else i = j - 1;
      continue;
    }
    if (c === '[') bStack.push(i);
    else if (c === ']' && bStack.length) bracket.set(bStack.pop()!, i);
    else if (c === '<' && s.startsWith('<u>', i)) uStack.push(i);
    else if (c === '<' && s.startsWith('</u>', i) && uStack.length) underline.set(uStack.pop()!, i);
  }
  return { code, bracket, underline };
}

// "(" destination ")" at `at`; answers the destination and the index after ")".
function destination(s: string, at: number): { url: string; end: number } | null {
  if (s[at] !== '(') return null;
  let i = at + 1;
  while (s[i] === ' ') i++;
  let url = '';
  if (s[i] === '<') {
    let j = i + 1;
    while (j < s.length && s[j] !== '>' && s[j] !== '<' && s[j] !== '\n') j += s[j] === '\\' ? 2 : 1;
    if (s[j] !== '>') return null;
    url = unescapeText(s.slice(i + 1, j));
    i = j + 1;
  } else {
    let depth = 0;
    let j = i;
    for (; j < s.length; j++) {
      const c = s[j]!;
      if (c === '\\') {
        j++;
        continue;
      }
      if (/\s/.test(c)) break;
      // As CommonMark's reference reader does, nesting is capped so a scan stays short.
      if (c === '(' && ++depth > 32) return null;
      else if (c === ')') {
        if (depth === 0) break;
        depth--;
      }
    }
    url = unescapeText(s.slice(i, j));
    i = j;
  }
  while (s[i] === ' ') i++;
  return s[i] === ')' ? { url, end: i + 1 } : null;
}

function tokenize(s: string, depth: number): Token[] {
  const scan = scanPairs(s);
  const tokens: Token[] = [];
  let text = '';
  const flush = () => {
    if (text) tokens.push({ t: 'text', s: text });
    text = '';
  };
  let i = 0;
  while (i < s.length) {
    const c = s[i]!;
    if (c === '\\' && i + 1 < s.length && PUNCT.test(s[i + 1]!)) {
      text += s[i + 1];
      i += 2;
      continue;
    }
    if (c === '&') {
      const e = entityAt(s, i);
      if (e) {
        text += e.text;
        i += e.len;
        continue;
      }
    }
    // The empty comment stands for nothing (an empty task item's text).
    if (c === '<' && s.startsWith('<!-- -->', i)) {
      i += 8;
      continue;
    }
    if (c === '\n') {
      // Counted in the source: reading back through the text built so far
      // would copy it at every line.
      let spaces = 0;
      while (spaces < i && s[i - 1 - spaces] === ' ') spaces++;
      if (spaces >= 2 || (s[i - 1] === '\\' && s[i - 2] !== '\\')) {
        text = text.slice(0, spaces >= 2 ? -spaces : -1);
        flush();
        tokens.push({ t: 'node', node: { type: 'hardBreak' } });
      } else text += ' ';
      i++;
      continue;
    }
    if (c === '`') {
      let j = i;
      while (s[j] === '`') j++;
      const end = scan.code.get(i);
      if (end === undefined) {
        text += s.slice(i, j);
        i = j;
        continue;
      }
      let inner = s.slice(j, end).replace(/\n/g, ' ');
      if (/^ [\s\S]* $/.test(inner) && inner.trim() !== '') inner = inner.slice(1, -1);
      flush();
      tokens.push({ t: 'code', s: inner });
      i = end + (j - i);
      continue;
    }
    if (c === '*' || c === '_' || c === '~') {
      let j = i;
      while (s[j] === c) j++;
      const len = j - i;
      if (c === '~' && len !== 2) {
        text += s.slice(i, j);
        i = j;
        continue;
      }
      // Flanking as CommonMark has it: white space and punctuation on
      // either side decide which way a run can act.
      const before = charBefore(s, i);
      const after = charAt(s, j);
      const left = !isSpace(after) && (!isPunct(after) || isSpace(before) || isPunct(before));
      const right = !isSpace(before) && (!isPunct(before) || isSpace(after) || isPunct(after));
      // An underscore run inside a word neither opens nor closes.
      const canOpen = c === '_' ? left && (!right || isPunct(before)) : left;
      const canClose = c === '_' ? right && (!left || isPunct(after)) : right;
      flush();
      tokens.push({ t: 'delim', d: { ch: c, len, orig: len, canOpen, canClose, opens: [], closes: [], prev: null, next: null } });
      i = j;
      continue;
    }
    if (c === '<' && scan.underline.has(i) && depth < MAX_DEPTH) {
      const end = scan.underline.get(i)!;
      flush();
      tokens.push({ t: 'group', mark: { type: 'underline' }, tokens: tokenize(s.slice(i + 3, end), depth + 1) });
      i = end + 4;
      continue;
    }
    if (c === '!' && s[i + 1] === '[' && scan.bracket.has(i + 1)) {
      const close = scan.bracket.get(i + 1)!;
      const dest = destination(s, close + 1);
      if (dest) {
        flush();
        tokens.push({
          t: 'node',
          node: {
            type: 'localImage',
            // A pasted text never names a local file: only the export's own sweep may.
            attrs: { src: dest.url, alt: unescapeText(s.slice(i + 2, close)), localPath: null, display: 'block' },
          },
        });
        i = dest.end;
        continue;
      }
    }
    if (c === '[' && s[i + 1] === '[') {
      // The label runs to the first "]]" that is not escaped, on one line.
      let end = i + 2;
      while (end < s.length && s[end] !== '\n' && !(s[end] === ']' && s[end + 1] === ']')) end += s[end] === '\\' ? 2 : 1;
      if (end > i + 2 && end < s.length && s[end] === ']') {
        flush();
        tokens.push({ t: 'node', node: { type: 'pageRef', attrs: { targetId: null, labelSnapshot: decodeText(s.slice(i + 2, end)) } } });
        i = end + 2;
        continue;
      }
    }
    if (c === '[' && scan.bracket.has(i) && depth < MAX_DEPTH) {
      const close = scan.bracket.get(i)!;
      const dest = destination(s, close + 1);
      if (dest) {
        flush();
        const inner = tokenize(s.slice(i + 1, close), depth + 1);
        const href = safeHref(dest.url);
        // Links the page may not follow keep their text only.
        if (href === null) tokens.push(...inner);
        else tokens.push({ t: 'group', mark: { type: 'link', attrs: { href: dest.url } }, tokens: inner });
        i = dest.end;
        continue;
      }
    }
    // A run of characters that start nothing is taken whole.
    PLAIN_RUN.lastIndex = i + 1;
    const run = PLAIN_RUN.exec(s);
    const to = run ? i + 1 + run[0].length : i + 1;
    text += s.slice(i, to);
    i = to;
  }
  flush();
  return tokens;
}

const PLAIN_RUN = /[^\\&<\n`*_~![]+/y;

/** Escapes and character references in plain text, read as CommonMark reads them. */
function decodeText(s: string): string {
  let out = '';
  for (let i = 0; i < s.length; ) {
    if (s[i] === '\\' && i + 1 < s.length && PUNCT.test(s[i + 1]!)) {
      out += s[i + 1];
      i += 2;
      continue;
    }
    const e = s[i] === '&' ? entityAt(s, i) : null;
    if (e) {
      out += e.text;
      i += e.len;
      continue;
    }
    out += s[i];
    i++;
  }
  return out;
}

// CommonMark's delimiter matching over one run of tokens.
function matchDelims(tokens: Token[]): void {
  let first: Delim | null = null;
  let last: Delim | null = null;
  for (const tok of tokens) {
    if (tok.t !== 'delim') continue;
    tok.d.prev = last;
    if (last) last.next = tok.d;
    else first = tok.d;
    last = tok.d;
  }
  const unlink = (d: Delim) => {
    if (d.prev) d.prev.next = d.next;
    else first = d.next;
    if (d.next) d.next.prev = d.prev;
  };
  const bottoms = new Map<string, Delim | null>();
  let closer: Delim | null = first;
  while (closer) {
    if (!closer.canClose) {
      closer = closer.next;
      continue;
    }
    const key = closer.ch + (closer.canOpen ? 'o' : '') + (closer.orig % 3);
    const bottom = bottoms.has(key) ? bottoms.get(key)! : null;
    let opener: Delim | null = closer.prev;
    let found = false;
    while (opener && opener !== bottom) {
      if (opener.ch === closer.ch && opener.canOpen) {
        const odd = closer.ch !== '~' && (closer.canOpen || opener.canClose) && closer.orig % 3 !== 0 && (opener.orig + closer.orig) % 3 === 0;
        if (!odd) {
          found = true;
          break;
        }
      }
      opener = opener.prev;
    }
    if (found && opener) {
      const use = closer.ch === '~' ? 2 : closer.len >= 2 && opener.len >= 2 ? 2 : 1;
      const mark: MarkJSON = { type: closer.ch === '~' ? 'strike' : use === 2 ? 'bold' : 'italic' };
      opener.len -= use;
      closer.len -= use;
      opener.opens.push(mark);
      closer.closes.push(mark);
      for (let d = opener.next; d && d !== closer; d = d.next) unlink(d);
      if (opener.len === 0) unlink(opener);
      if (closer.len === 0) {
        const next: Delim | null = closer.next;
        unlink(closer);
        closer = next;
      }
    } else {
      bottoms.set(key, closer.prev);
      const next: Delim | null = closer.next;
      if (!closer.canOpen) unlink(closer);
      closer = next;
    }
  }
}

function withMarks(outer: MarkJSON[], node: NodeJSON): NodeJSON {
  const all = [...(node.marks ?? []), ...outer];
  let marks = MARK_RANK.map((type) => all.find((m) => m.type === type)).filter((m): m is MarkJSON => !!m);
  // Code text carries no other mark.
  if (marks.some((m) => m.type === 'code')) marks = [{ type: 'code' }];
  return marks.length ? { ...node, marks } : { ...node };
}

function tokensToNodes(tokens: Token[], outer: MarkJSON[], out: NodeJSON[]): void {
  matchDelims(tokens);
  const active: MarkJSON[] = [];
  const push = (node: NodeJSON) => out.push(withMarks([...active, ...outer], node));
  for (const tok of tokens) {
    switch (tok.t) {
      case 'text':
        push({ type: 'text', text: tok.s });
        break;
      case 'code':
        if (tok.s !== '') push({ type: 'text', text: tok.s, marks: [{ type: 'code' }] });
        break;
      case 'node':
        push(tok.node);
        break;
      case 'group':
        tokensToNodes(tok.tokens, [...active, ...outer, tok.mark], out);
        break;
      case 'delim': {
        const d = tok.d;
        for (const m of d.closes) {
          const at = active.lastIndexOf(m);
          if (at >= 0) active.splice(at, 1);
        }
        if (d.len > 0) push({ type: 'text', text: d.ch.repeat(d.len) });
        for (let k = d.opens.length - 1; k >= 0; k--) active.push(d.opens[k]!);
        break;
      }
    }
  }
}

function sameMarks(a: NodeJSON, b: NodeJSON): boolean {
  return JSON.stringify(a.marks ?? []) === JSON.stringify(b.marks ?? []);
}

/** Inline Markdown as inline nodes. */
export function readInline(s: string, depth = 0): NodeJSON[] {
  const raw: NodeJSON[] = [];
  tokensToNodes(tokenize(s, depth), [], raw);
  const out: NodeJSON[] = [];
  for (const n of raw) {
    const prev = out[out.length - 1];
    if (n.type === 'text' && prev?.type === 'text' && sameMarks(prev, n)) prev.text = (prev.text ?? '') + (n.text ?? '');
    else if (n.type !== 'text' || n.text) out.push(n);
  }
  return out;
}

// ---- blocks -------------------------------------------------------------------

interface Pending {
  pinId?: string;
  blockTitle?: string;
  blockId?: string;
  blockState?: string;
  blockStateAt?: string;
  chart?: { kind: unknown; source: unknown } | null;
  // Lines begun by a pin comment: a list item's, when a list follows.
  item?: boolean;
}

// CommonMark's list numbers have nine digits at most; a longer run is text.
const LIST_LINE = /^([-*] \[[ xX]\] |- |\* |\d{1,9}[.)] )/;
const EMPTY_ITEM = /^([-*] \[[ xX]\]|-|\*|\d{1,9}[.)])$/;
const BLOCK_COMMENT = /^<!-- quorvel block((?: [a-z_]+=[^\s]+)*) -->$/;
const PIN_COMMENT = /^<!-- quorvel:pin:([^\s>]+) -->$/;
const CHART_COMMENT = /^<!-- quorvel:chart-source:(.*) -->$/;
const TITLE_LINE = /^\*\*((?:(?!\*\*).)+)\*\*$/;
const HEADING = /^(#{1,6})(?: (.*))?$/;
// A heading with a closing run of "#" is only ever a heading.
const CLOSED_HEADING = /^(#{1,6}) (.*?) +#+ *$/;

function listMarker(line: string): { marker: string; attrs: Record<string, unknown>; rest: string } | null {
  const m = EMPTY_ITEM.exec(line) ?? LIST_LINE.exec(line);
  if (!m) return null;
  const marker = m[1]!.endsWith(' ') ? m[1]! : m[1]! + ' ';
  const rest = line.slice(m[1]!.length);
  let attrs: Record<string, unknown>;
  if (/^[-*] \[/.test(marker)) attrs = { marker: 'task', checked: marker[3] !== ' ' };
  else if (/^\d/.test(marker)) attrs = { marker: 'ordered', checked: false };
  else attrs = { marker: 'bullet', checked: false };
  return { marker, attrs, rest };
}

const isListLine = (l: string) => LIST_LINE.test(l) || EMPTY_ITEM.test(l);
const isComment = (l: string) => BLOCK_COMMENT.test(l) || PIN_COMMENT.test(l) || CHART_COMMENT.test(l);
// A backtick after the fence's run makes the line text (a code span), not
// a fence with an info string.
const fenceOf = (l: string) => /^(`{3,})[^`]*$/.exec(l)?.[1] ?? null;

function startsBlock(l: string): boolean {
  return (
    /^#{1,6}( |$)/.test(l) ||
    l.startsWith('>') ||
    fenceOf(l) !== null ||
    isListLine(l) ||
    l === '---' ||
    isComment(l) ||
    l.startsWith('|')
  );
}

function paragraph(content: NodeJSON[] = []): NodeJSON {
  return content.length ? { type: 'paragraph', content } : { type: 'paragraph' };
}

function nodeText(n: NodeJSON): string {
  if (n.type === 'text') return n.text ?? '';
  return (n.content ?? []).map(nodeText).join(n.type === 'doc' || n.type === 'blockquote' ? ' ' : '');
}

/** A block where only a paragraph may stand. */
function asParagraph(n: NodeJSON | undefined): NodeJSON {
  if (!n) return paragraph();
  if (n.type === 'paragraph') return n;
  if (n.type === 'heading') return paragraph(n.content ?? []);
  const text = nodeText(n).trim();
  return paragraph(text ? [{ type: 'text', text }] : []);
}

const ITEM_CHILD = new Set(['paragraph', 'list', 'qaBlock', 'blockquote']);

function setAttrs(node: NodeJSON, p: Pending): NodeJSON {
  const a: Record<string, unknown> = { ...(node.attrs ?? {}) };
  if (p.pinId !== undefined && PIN_TYPES.has(node.type)) a.pinId = p.pinId;
  if (p.blockTitle !== undefined && TITLE_TYPES.has(node.type)) a.blockTitle = p.blockTitle;
  if (p.blockId !== undefined && ID_TYPES.has(node.type)) a.blockId = p.blockId;
  if (node.type === 'decisionBlock') {
    a.blockState = p.blockState === 'superseded' ? 'superseded' : 'standing';
    if (p.blockStateAt !== undefined) a.blockStateAt = p.blockStateAt;
  }
  return Object.keys(a).length ? { ...node, attrs: a } : node;
}

class BlockReader {
  // Groups of block lines seen since the last block: a list takes the first
  // group and its first item the second.
  private groups: Pending[] = [];
  private lastLine: 'comment' | 'pin' | 'title' | null = null;
  readonly out: NodeJSON[] = [];
  i: number;

  constructor(
    private readonly lines: string[],
    start: number,
    private readonly end: number,
    private readonly depth: number,
  ) {
    this.i = start;
  }

  private group(kind: 'comment' | 'pin' | 'title'): Pending {
    const current = this.groups[this.groups.length - 1];
    // A comment comes before a title; anything else starts the next block's lines.
    if (!current || kind === 'pin' || this.lastLine === 'title' || (kind === 'comment' && this.lastLine !== null)) {
      const g: Pending = kind === 'pin' ? { item: true } : {};
      this.groups.push(g);
      this.lastLine = kind;
      return g;
    }
    this.lastLine = kind;
    return current;
  }

  private merged(): Pending {
    return Object.assign({}, ...this.groups) as Pending;
  }

  private clear(): void {
    this.groups = [];
    this.lastLine = null;
  }

  private emit(node: NodeJSON, attach = true): void {
    if (attach) {
      const last = this.groups[this.groups.length - 1];
      if (node.type === 'list' && last?.item) {
        node = setAttrs(node, Object.assign({}, ...this.groups.slice(0, -1)) as Pending);
        const first = node.content?.[0];
        if (first) node.content![0] = setAttrs(first, last);
      } else node = setAttrs(node, this.merged());
    }
    this.out.push(node);
    this.clear();
  }

  private line(k = this.i): string | undefined {
    return k < this.end ? this.lines[k] : undefined;
  }

  /** Reads blocks until `limit` of them are read or the lines end. */
  run(limit = Infinity): this {
    while (this.i < this.end && this.out.length < limit) this.step();
    return this;
  }

  private sub(start: number, end: number, limit = Infinity): BlockReader {
    return new BlockReader(this.lines, start, end, this.depth + 1).run(limit);
  }

  private nested(lines: string[]): NodeJSON[] {
    return new BlockReader(lines, 0, lines.length, this.depth + 1).run().out;
  }

  private step(): void {
    const line = this.line()!;
    if (line.trim() === '') {
      this.i++;
      return;
    }
    if (this.depth > MAX_DEPTH) {
      this.paragraphBlock();
      return;
    }
    let m: RegExpExecArray | null;
    if ((m = PIN_COMMENT.exec(line))) {
      this.group('pin').pinId = m[1]!;
      this.i++;
      return;
    }
    if ((m = BLOCK_COMMENT.exec(line))) {
      const g = this.group('comment');
      for (const f of m[1]!.trim().split(' ').filter(Boolean)) {
        const at = f.indexOf('=');
        const name = f.slice(0, at);
        const value = f.slice(at + 1);
        if (name === 'id') g.blockId = value;
        else if (name === 'pin') g.pinId = value;
        else if (name === 'state') g.blockState = value;
        else if (name === 'at') g.blockStateAt = value;
      }
      this.i++;
      return;
    }
    if ((m = CHART_COMMENT.exec(line))) {
      const g = this.groups[this.groups.length - 1] ?? this.group('comment');
      try {
        const v: unknown = JSON.parse(m[1]!.replace(/--\\u003e/g, '-->'));
        g.chart = typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as { kind: unknown; source: unknown }) : null;
      } catch {
        g.chart = null;
      }
      this.i++;
      return;
    }
    if ((m = TITLE_LINE.exec(line)) && (this.line(this.i + 1) ?? '').trim() !== '') {
      this.group('title').blockTitle = unescapeText(m[1]!);
      this.i++;
      return;
    }
    const fence = fenceOf(line);
    const chart = this.merged().chart;
    if (fence && chart && line.slice(fence.length).trim() === DIAGRAM_LANGUAGE) {
      this.skipFence(fence);
      const kind = (CHART_KINDS as readonly unknown[]).includes(chart.kind) ? chart.kind : 'flowchart';
      const source = typeof chart.source === 'object' && chart.source !== null ? chart.source : null;
      this.emit({ type: 'chart', attrs: { kind, source } });
      return;
    }
    if (fence) {
      const language = line.slice(fence.length).trim();
      const start = this.i + 1;
      const end = this.skipFence(fence);
      const text = this.lines.slice(start, end).join('\n') + '\n';
      this.emit({ type: 'codeBlock', attrs: { language: language === '' ? null : language }, content: [{ type: 'text', text }] });
      return;
    }
    if ((m = CLOSED_HEADING.exec(line))) {
      this.i++;
      const content = readInline(m[2]!, this.depth);
      this.emit({ type: 'heading', attrs: { level: Math.min(3, m[1]!.length) }, ...(content.length ? { content } : {}) });
      return;
    }
    if ((m = DAY_LINE.exec(line))) {
      this.i++;
      this.clear();
      this.emit({ type: 'dayMarker', attrs: { date: m[1]!, whatMatters: unescapeText(m[2] ?? '') } }, false);
      return;
    }
    if (line === SECTION_HEADS.recipeBlock[0]) return this.sections('recipeBlock');
    if (line === SECTION_HEADS.decisionBlock[0]) return this.sections('decisionBlock');
    if (/^\*\*Q:\*\*( |$)/.test(line)) return this.qaBlock();
    if ((m = HEADING.exec(line))) {
      this.i++;
      const level = Math.min(3, m[1]!.length);
      const content = readInline(m[2] ?? '', this.depth);
      this.emit({ type: 'heading', attrs: { level }, ...(content.length ? { content } : {}) });
      return;
    }
    if (line === '---') {
      this.i++;
      this.clear();
      this.emit({ type: 'horizontalRule' }, false);
      return;
    }
    if (line.startsWith('> ') || line === '>') return this.blockquote();
    if (isListLine(line)) return this.list();
    if (line.startsWith('| ') && /^\|\s*[:-]/.test(this.line(this.i + 1) ?? '')) return this.table();
    this.paragraphBlock();
  }

  /** Moves past a fenced block; answers the index of its closing line (or the end). */
  private skipFence(fence: string): number {
    const close = new RegExp('^`{' + fence.length + ',}[ \\t]*$');
    let k = this.i + 1;
    while (k < this.end && !close.test(this.lines[k]!)) k++;
    this.i = Math.min(k + 1, this.end);
    return k;
  }

  private paragraphBlock(): void {
    const start = this.i;
    this.i++;
    while (this.i < this.end) {
      const l = this.lines[this.i]!;
      if (l.trim() === '' || startsBlock(l)) break;
      this.i++;
    }
    // As CommonMark reads a paragraph, white space that starts its lines is not text.
    const lines = this.lines.slice(start, this.i).map((l) => l.replace(/^[ \t]+/, ''));
    const content = readInline(lines.join('\n'), this.depth);
    this.emit(paragraph(content));
  }

  private skipBlank(): void {
    while (this.i < this.end && this.lines[this.i]!.trim() === '') this.i++;
  }

  private sections(type: 'recipeBlock' | 'decisionBlock'): void {
    const heads = SECTION_HEADS[type];
    const blocks: (NodeJSON | undefined)[] = [];
    for (let k = 0; k < 3; k++) {
      if (this.line() !== heads[k]) break;
      this.i++;
      const next = heads[k + 1];
      let hasNext = false;
      if (next !== undefined) for (let j = this.i; j < this.end && !hasNext; j++) hasNext = this.lines[j] === next;
      if (hasNext) {
        // One block, read whole (it may hold sections of its own), then the next header.
        this.skipBlank();
        if (this.line() !== next) {
          const r = this.sub(this.i, this.end, 1);
          blocks.push(r.out[0]);
          this.i = r.i;
          this.skipBlank();
        } else blocks.push(undefined);
        if (this.line() !== next) break;
        continue;
      }
      // The last section is one block, written on the line after its header;
      // the lines after that block are the page's next blocks.
      if ((this.line() ?? '').trim() !== '') {
        const r = this.sub(this.i, this.end, 1);
        blocks.push(r.out[0]);
        this.i = r.i;
      }
      this.skipBlank();
      break;
    }
    const content =
      type === 'recipeBlock'
        ? [asParagraph(blocks[0]), blocks[1] ?? paragraph(), asParagraph(blocks[2])]
        : [blocks[0] ?? paragraph(), asParagraph(blocks[1]), asParagraph(blocks[2])];
    this.emit({ type, content });
  }

  // Lines from the current one up to an empty line.
  private untilBlank(first: string): string {
    const parts = [first];
    this.i++;
    while (this.i < this.end && this.lines[this.i]!.trim() !== '' && !/^\*\*[QA]:\*\*( |$)/.test(this.lines[this.i]!)) {
      parts.push(this.lines[this.i]!);
      this.i++;
    }
    return parts.join('\n');
  }

  private qaBlock(): void {
    const pairs: NodeJSON[] = [];
    while (/^\*\*Q:\*\*( |$)/.test(this.line() ?? '')) {
      const q = this.untilBlank(this.line()!.slice(6).replace(/^ /, ''));
      this.skipBlank();
      let a = '';
      if (/^\*\*A:\*\*( |$)/.test(this.line() ?? '')) a = this.untilBlank(this.line()!.slice(6).replace(/^ /, ''));
      this.skipBlank();
      pairs.push({ type: 'qaPair', content: [paragraph(readInline(q, this.depth)), paragraph(readInline(a, this.depth))] });
    }
    this.emit({ type: 'qaBlock', content: pairs });
  }

  private blockquote(): void {
    const inner: string[] = [];
    while (this.i < this.end) {
      const l = this.lines[this.i]!;
      if (l === '>') inner.push('');
      else if (l.startsWith('> ')) inner.push(l.slice(2));
      else break;
      this.i++;
    }
    const content = this.nested(inner);
    this.emit({ type: 'blockquote', content: content.length ? content : [paragraph()] });
  }

  private list(): void {
    const items: NodeJSON[] = [];
    let itemLines: Pending = {};
    // A numbered list's first number is kept when it is not 1.
    const first = /^(\d{1,9})[.)]( |$)/.exec(this.line() ?? '');
    const start = first ? parseInt(first[1]!, 10) : 1;
    for (;;) {
      const line = this.line();
      if (line === undefined) break;
      const lm = listMarker(line);
      if (!lm) {
        // A pin comment or title between items belongs to the next item.
        const next = this.itemLinesAhead();
        if (next === null) break;
        itemLines = next;
        continue;
      }
      this.i++;
      // A task item's content lines are indented as its bullet's: the box is text.
      const indent = ' '.repeat(lm.attrs.marker === 'task' ? 2 : lm.marker.length);
      const body = [lm.rest];
      while (this.i < this.end) {
        const l = this.lines[this.i]!;
        if (l.startsWith(indent) && !isListLine(l)) {
          body.push(l.slice(indent.length));
          this.i++;
          continue;
        }
        if (l.trim() === '') {
          let k = this.i;
          while (k < this.end && this.lines[k]!.trim() === '') k++;
          if (k < this.end && this.lines[k]!.startsWith(indent)) {
            for (; this.i < k; this.i++) body.push('');
            continue;
          }
        }
        break;
      }
      // A pin comment first in the item is the item's (a later item's pin).
      let m: RegExpExecArray | null;
      if ((m = PIN_COMMENT.exec(body[0]!))) {
        itemLines = { ...itemLines, pinId: m[1]! };
        body.shift();
      }
      // A bold line directly followed by another is the item's title.
      if (body.length > 1 && (body[1] ?? '').trim() !== '' && (m = TITLE_LINE.exec(body[0]!))) {
        itemLines = { ...itemLines, blockTitle: unescapeText(m[1]!) };
        body.shift();
      }
      const kids = this.nested(body);
      const content = kids.map((k, n) => (n === 0 || ITEM_CHILD.has(k.type) ? k : asParagraph(k)));
      if (content[0]?.type !== 'paragraph') content.unshift(paragraph());
      items.push(setAttrs({ type: 'listItem', attrs: lm.attrs, content }, itemLines));
      itemLines = {};
    }
    this.emit({ type: 'list', ...(start !== 1 ? { attrs: { start } } : {}), content: items });
  }

  // Block lines of a list item written before its marker line: a pin
  // comment and/or a title directly followed by a list line.
  private itemLinesAhead(): Pending | null {
    const p: Pending = {};
    let k = this.i;
    let m: RegExpExecArray | null;
    if (k < this.end && (m = PIN_COMMENT.exec(this.lines[k]!))) {
      p.pinId = m[1]!;
      k++;
    }
    if (k < this.end && (m = TITLE_LINE.exec(this.lines[k]!))) {
      p.blockTitle = unescapeText(m[1]!);
      k++;
    }
    if (k === this.i || k >= this.end || !isListLine(this.lines[k]!)) return null;
    this.i = k;
    return p;
  }

  private table(): void {
    const row = (l: string) => splitRow(l).map((c) => readInline(c.replace(/\\\|/g, '|'), this.depth));
    const header = row(this.lines[this.i]!);
    this.i += 2;
    const body: NodeJSON[][][] = [];
    while (this.i < this.end && this.lines[this.i]!.startsWith('| ')) body.push(row(this.lines[this.i++]!));
    const cell = (type: string) => (content: NodeJSON[]) => ({ type, content: [paragraph(content)] });
    const rows: NodeJSON[] = [];
    // An all-empty header row is the writer's stand-in for a table without one.
    if (header.some((c) => c.length > 0)) rows.push({ type: 'tableRow', content: header.map(cell('tableHeader')) });
    for (const r of body) rows.push({ type: 'tableRow', content: r.map(cell('tableCell')) });
    if (rows.length === 0) rows.push({ type: 'tableRow', content: header.map(cell('tableCell')) });
    this.emit({ type: 'table', content: rows });
  }
}

function splitRow(line: string): string[] {
  const cells: string[] = [];
  let cur = '';
  for (let i = 0; i < line.length; i++) {
    const c = line[i]!;
    // An escaped pipe is cell text, as GitHub's tables read it.
    if (c === '|' && line[i - 1] !== '\\') {
      cells.push(cur);
      cur = '';
    } else cur += c;
  }
  cells.push(cur);
  if (cells.length > 1 && cells[0]!.trim() === '') cells.shift();
  if (cells.length > 1 && cells[cells.length - 1]!.trim() === '') cells.pop();
  return cells.map((c) => c.trim());
}

/** A Markdown text as a page document; never throws. */
export function readMarkdown(text: string): DocJSON {
  try {
    let body = String(text ?? '').replace(/\r\n?/g, '\n');
    if (body.startsWith('---\n')) {
      const end = body.indexOf('\n---\n', 3);
      const endAtEof = body.endsWith('\n---') ? body.length - 4 : -1;
      const at = end >= 0 ? end : endAtEof;
      if (at >= 0) body = body.slice(at + 5).replace(/^(?:[ \t]*\n)+/, '');
    }
    body = body.replace(/\n+$/, '');
    const lines = body === '' ? [] : body.split('\n');
    const content = new BlockReader(lines, 0, lines.length, 0).run().out;
    return content.length ? { type: 'doc', content } : emptyDoc();
  } catch {
    return emptyDoc();
  }
}
