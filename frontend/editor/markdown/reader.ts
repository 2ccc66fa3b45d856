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

/** A title's or a day's text: unescaped, the empty comment (a split the writer makes) standing for nothing. */
function lineText(s: string): string {
  return unescapeText(s.replace(/<!-- -->/g, ''));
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
  // A link's text is a group even when the page may not follow the link
  // (no mark): its delimiters pair only among themselves.
  | { t: 'group'; mark: MarkJSON | null; link?: boolean; tokens: Token[] };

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
    // An autolink binds before brackets do.
    if (c === '<') {
      const auto = URI_AUTOLINK.exec(s.slice(i, i + 2048)) ?? EMAIL_AUTOLINK.exec(s.slice(i, i + 512));
      if (auto) {
        i += auto[0].length - 1;
        continue;
      }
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
      // Only ASCII white space and control characters end a destination.
      if (c <= ' ' || c === '\u007f') break;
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
  const gap = i;
  while (s[i] === ' ' || s[i] === '\t' || s[i] === '\n') i++;
  // A title after white space is not kept: the editor's links have none.
  const close = i > gap ? ({ '"': '"', "'": "'", '(': ')' } as Record<string, string>)[s[i] ?? ''] : undefined;
  if (close !== undefined) {
    let j = i + 1;
    while (j < s.length && s[j] !== close) j += s[j] === '\\' ? 2 : 1;
    if (j >= s.length) return null;
    i = j + 1;
    while (s[i] === ' ' || s[i] === '\t' || s[i] === '\n') i++;
  }
  return s[i] === ')' ? { url, end: i + 1 } : null;
}

// Link reference definitions of the text being read, by normalised label.
let references: ReadonlyMap<string, string> = new Map();

/** A label as definitions and references match it: case and runs of white space do not count. */
function labelKey(label: string): string {
  return label.trim().replace(/\s+/g, ' ').toLowerCase().toUpperCase();
}

// What the "]" at `close` links to: an inline destination, or a reference
// ("[text][label]", "[label][]" or "[label]") to a definition.
function linkTarget(s: string, open: number, close: number): { url: string; end: number } | null {
  const dest = destination(s, close + 1);
  if (dest) return dest;
  if (references.size === 0) return null;
  let label = s.slice(open + 1, close);
  let end = close + 1;
  if (s[close + 1] === '[') {
    const to = s.indexOf(']', close + 2);
    if (to < 0 || /(^|[^\\])\[/.test(s.slice(close + 2, to))) return null;
    if (to > close + 2) label = s.slice(close + 2, to);
    end = to + 1;
  }
  const url = references.get(labelKey(label));
  return url === undefined ? null : { url, end };
}

const URI_AUTOLINK = /^<([A-Za-z][A-Za-z0-9+.-]{1,31}:[^\s<>\u0000-\u001f]*)>/;
const EMAIL_AUTOLINK = /^<([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)>/;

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
      } else text = text.slice(0, text.length - spaces) + ' ';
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
    if (c === '<' && (s[i + 1] ?? '') > '@') {
      // An address in angle brackets is a link to it, its text taken as written.
      const uri = URI_AUTOLINK.exec(s.slice(i, i + 2048));
      const mail = uri ? null : EMAIL_AUTOLINK.exec(s.slice(i, i + 512));
      const found = uri ?? mail;
      if (found) {
        const href = uri ? found[1]! : 'mailto:' + found[1]!;
        flush();
        const inner: Token[] = [{ t: 'text', s: found[1]! }];
        tokens.push({ t: 'group', mark: safeHref(href) === null ? null : { type: 'link', attrs: { href } }, link: true, tokens: inner });
        i += found[0].length;
        continue;
      }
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
      const dest = linkTarget(s, i + 1, close);
      if (dest) {
        flush();
        tokens.push({
          t: 'node',
          node: {
            type: 'localImage',
            // A pasted text never names a local file: only the export's own sweep may.
            attrs: { src: dest.url, alt: altText(s.slice(i + 2, close), depth), localPath: null, display: 'block' },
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
      const dest = linkTarget(s, i, close);
      if (dest) {
        flush();
        // A link into the folder export's files/ is the file attachment it was
        // written for, by its name (the export keeps no more of the file).
        if (EXPORTED_FILE.test(dest.url)) {
          const filename = altText(s.slice(i + 1, close), depth).trim();
          tokens.push({ t: 'node', node: { type: 'attachment', attrs: { kind: 'file', blob_hash: null, filename: filename === '' ? null : filename } } });
          i = dest.end;
          continue;
        }
        const inner = tokenize(s.slice(i + 1, close), depth + 1);
        // A link holds no link: with one inside, the outer brackets are text.
        if (!holdsLink(inner)) {
          const href = safeHref(dest.url);
          // Links the page may not follow keep their text only.
          tokens.push({ t: 'group', mark: href === null ? null : { type: 'link', attrs: { href: dest.url } }, link: true, tokens: inner });
          i = dest.end;
          continue;
        }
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

// An image's description as plain text: what its Markdown reads as, marks left out.
function altText(s: string, depth: number): string {
  if (depth >= MAX_DEPTH) return unescapeText(s);
  const text = (n: NodeJSON): string => (n.type === 'text' ? (n.text ?? '') : n.type === 'localImage' ? String(n.attrs?.alt ?? '') : (n.content ?? []).map(text).join(''));
  return readInline(s, depth + 1).map(text).join('');
}

const EXPORTED_FILE = /^(?:\.\.\/)+files\/[^/\\?#]+$/;

const holdsLink = (tokens: Token[]): boolean => tokens.some((t) => t.t === 'group' && (t.link === true || holdsLink(t.tokens)));

const PLAIN_RUN = /[^\\&<\n`*_~![]+/y;

/** Escapes and character references in plain text, read as CommonMark reads them. */
function decodeText(s: string): string {
  let out = '';
  for (let i = 0; i < s.length; ) {
    if (s.startsWith('<!-- -->', i)) {
      i += 8;
      continue;
    }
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
  // Code text carries no other mark; linked code keeps its link instead.
  if (marks.some((m) => m.type === 'code')) marks = [marks.find((m) => m.type === 'link') ?? { type: 'code' }];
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
        tokensToNodes(tok.tokens, tok.mark ? [...active, ...outer, tok.mark] : [...active, ...outer], out);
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

const BLOCK_COMMENT = /^<!-- quorvel block((?: [a-z_]+=[^\s]+)*) -->$/;
const PIN_COMMENT = /^<!-- quorvel:pin:([^\s>]+) -->$/;
const CHART_COMMENT = /^<!-- quorvel:chart-source:(.*) -->$/;
const TITLE_LINE = /^\*\*((?:(?!\*\*).)+)\*\*$/;
// An item's title as the writer puts it before the item's text: the bold
// line ends in a backslash line break, so other readers show it on a line
// of its own.
const ITEM_TITLE_LINE = /^\*\*((?:(?!\*\*).)+)\*\*\\?$/;
const ATX = /^(#{1,6})(?:[ \t]+(.*))?$/;
const THEMATIC = /^(?:(?:\*[ \t]*){3,}|(?:-[ \t]*){3,}|(?:_[ \t]*){3,})$/;
const SETEXT = /^(?:=+|-+)[ \t]*$/;
// CommonMark's list numbers have nine digits at most; a longer run is text.
const ITEM_MARKER = /^([-+*]|(\d{1,9})([.)]))(?=[ \t]|$)/;
const TASK_BOX = /^\[([ xX])\](?:[ \t]|$)/;
// Tested without its white space (a run of it beside another made the test take quadratic time).
const DELIMITER_ROW = /^\|?:?-+:?(?:\|:?-+:?)*\|?$/;

// Scanned by hand: an expression ending in runs of white space takes
// quadratic time on a long run that is not at the end.
function endOf(s: string, chars: string, end = s.length): number {
  while (end > 0 && chars.includes(s[end - 1]!)) end--;
  return end;
}

/** A heading with a closing run of "#" is only ever a heading (never a day marker). */
function closedHeading(line: string): { level: number; text: string } | null {
  const m = /^(#{1,6}) /.exec(line);
  if (!m) return null;
  const end = endOf(line, ' ');
  const hashes = endOf(line, '#', end);
  if (hashes === end) return null;
  const spaces = Math.max(m[0].length, endOf(line, ' ', hashes));
  return spaces < hashes ? { level: m[1]!.length, text: line.slice(m[0].length, spaces) } : null;
}

/** A heading's text without its closing run of "#" and the white space around. */
function headingText(s: string): string {
  const end = endOf(s, ' \t');
  const hashes = endOf(s, '#', end);
  const cut = hashes < end && (hashes === 0 || s[hashes - 1] === ' ' || s[hashes - 1] === '\t') ? hashes : end;
  return s.slice(0, endOf(s, ' \t', cut)).replace(/^[ \t]+/, '');
}

/** Columns of white space that start a line, a tab reaching the next multiple of four. */
function indentOf(l: string, from = 0): number {
  let col = from;
  for (const c of l) {
    if (c === ' ') col++;
    else if (c === '\t') col += 4 - (col % 4);
    else break;
  }
  return col - from;
}

/**
 * The line less `n` columns of the white space that starts it, the line
 * starting at column `from`. A tab split on the way turns the rest of that
 * white space into spaces, so its columns stay as they were.
 */
function stripCols(l: string, n: number, from = 0): string {
  let col = from;
  let i = 0;
  while (i < l.length && col - from < n) {
    const c = l[i];
    if (c === ' ') col++;
    else if (c === '\t') {
      const w = 4 - (col % 4);
      if (col + w - from > n) {
        let j = i;
        let end = col;
        for (; l[j] === ' ' || l[j] === '\t'; j++) end += l[j] === ' ' ? 1 : 4 - (end % 4);
        return ' '.repeat(end - from - n) + l.slice(j);
      }
      col += w;
    } else break;
    i++;
  }
  return l.slice(i);
}

// A line that goes on with a paragraph inside a quote or an item, written
// so that read there it is still only that paragraph's text.
const lazy = (l: string) => '    ' + l.replace(/^[ \t]+/, '');
const blank = (l: string | undefined) => l === undefined || l.trim() === '';
// The line without the up to three spaces a block marker may stand after; null when it is indented code.
const lead = (l: string): string | null => (indentOf(l) >= 4 ? null : l.replace(/^[ \t]+/, ''));

interface Fence {
  ch: string;
  len: number;
  indent: number;
  info: string;
}

function fenceOf(l: string): Fence | null {
  const t = lead(l);
  if (t === null) return null;
  const m = /^(`{3,}|~{3,})(.*)$/.exec(t);
  if (!m) return null;
  // A backtick after a backtick fence's run makes the line text (a code span).
  if (m[1]![0] === '`' && m[2]!.includes('`')) return null;
  return { ch: m[1]![0]!, len: m[1]!.length, indent: indentOf(l), info: m[2]!.trim() };
}

function closesFence(l: string, f: Fence): boolean {
  const t = lead(l);
  if (t === null) return false;
  const m = /^(`+|~+)[ \t]*$/.exec(t);
  return !!m && m[1]![0] === f.ch && m[1]!.length >= f.len;
}

interface ItemStart {
  family: string;
  number: number | null;
  /** Columns before the item's content. */
  offset: number;
  rest: string;
  attrs: Record<string, unknown>;
}

// Markers of one family make one list: "-" with ".", "*" with ")" (the
// writer's two sets, so a list mixes bullets and numbers), "+" alone.
const FAMILY: Record<string, string> = { '-': 'a', '.': 'a', '*': 'b', ')': 'b', '+': 'c' };

function itemStart(l: string): ItemStart | null {
  const t = lead(l);
  // "* * *" is a rule before it is an item.
  if (t === null || THEMATIC.test(t)) return null;
  const m = ITEM_MARKER.exec(t);
  if (!m) return null;
  const indent = indentOf(l);
  const width = m[0].length;
  const after = t.slice(width);
  const spaces = indentOf(after, indent + width);
  let offset: number;
  let rest: string;
  if (blank(after)) {
    offset = indent + width + 1;
    rest = '';
  } else if (spaces > 4) {
    // Content that starts as indented code: the item's content begins one column after the marker.
    offset = indent + width + 1;
    rest = stripCols(after, 1, indent + width);
  } else {
    offset = indent + width + spaces;
    rest = after.replace(/^[ \t]+/, '');
  }
  const ordered = m[2] !== undefined;
  let attrs: Record<string, unknown> = { marker: ordered ? 'ordered' : 'bullet', checked: false };
  const box = ordered ? null : TASK_BOX.exec(rest);
  if (box) {
    attrs = { marker: 'task', checked: box[1] !== ' ' };
    rest = rest.slice(box[0].length);
  }
  return { family: FAMILY[ordered ? m[3]! : m[1]!]!, number: ordered ? parseInt(m[2]!, 10) : null, offset, rest, attrs };
}

const NOTHING = '<!-- -->';
const isComment = (l: string) => BLOCK_COMMENT.test(l) || PIN_COMMENT.test(l) || CHART_COMMENT.test(l);

function cellCount(l: string): number {
  return splitRow(l).length;
}

/** A table starts at `l` when the line after is its delimiter row, cell for cell. */
function tableAt(l: string, next: string | undefined): boolean {
  if (next === undefined || !l.includes('|') || lead(l) === null) return false;
  const d = lead(next);
  return d !== null && d.includes('|') && !/-[ \t]+-/.test(d) && DELIMITER_ROW.test(d.replace(/[ \t]+/g, '')) && cellCount(l) === cellCount(d);
}

/** Whether `l` ends a paragraph before it. */
function interrupts(l: string, next?: string): boolean {
  if (blank(l)) return true;
  if (isComment(l) || l.trim() === NOTHING) return true;
  const t = lead(l);
  if (t === null) return false;
  if (ATX.test(t) || THEMATIC.test(t) || t.startsWith('>') || fenceOf(l)) return true;
  const item = itemStart(l);
  // An empty item, or a number other than 1, does not end a paragraph.
  if (item) return item.rest.trim() !== '' && (item.number === null || item.number === 1);
  return tableAt(l, next);
}

/** Follows lines as they are taken, to tell whether they end inside a paragraph that the next line may continue. */
class ParagraphTrack {
  private fence: Fence | null = null;
  private inText = false;

  add(l: string): this {
    if (this.fence) {
      if (closesFence(l, this.fence)) this.fence = null;
      return this;
    }
    if (blank(l)) {
      this.inText = false;
      return this;
    }
    const f = fenceOf(l);
    if (f) {
      this.fence = f;
      this.inText = false;
      return this;
    }
    // Quote and item markers first on the line open containers; what follows
    // them decides (past a few, it is taken for text: each look costs the line).
    let line = l;
    for (let k = 0; k < 4; k++) {
      const t = lead(line);
      // Indented code, or a line that goes on with the paragraph.
      if (t === null) return k === 0 ? this : this.set(false);
      if (t.startsWith('>')) {
        line = t.replace(/^> ?/, '');
        continue;
      }
      const item = itemStart(line);
      if (item) {
        line = item.rest;
        continue;
      }
      if (blank(t) || fenceOf(t)) return this.set(false);
      return this.set(!(ATX.test(t) || THEMATIC.test(t) || isComment(t) || t === NOTHING));
    }
    return this.set(true);
  }

  private set(inText: boolean): this {
    this.inText = inText;
    return this;
  }

  get open(): boolean {
    return this.inText && !this.fence;
  }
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

/** A block where a list item holds only paragraphs: code keeps its lines, as code text. */
function asItemParagraph(n: NodeJSON): NodeJSON {
  if (n.type !== 'codeBlock') return asParagraph(n);
  const lines = nodeText(n).replace(/\n$/, '').split('\n');
  const content: NodeJSON[] = [];
  lines.forEach((l, i) => {
    if (i > 0) content.push({ type: 'hardBreak' });
    if (l !== '') content.push({ type: 'text', text: l, marks: [{ type: 'code' }] });
  });
  return paragraph(content);
}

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
    // The empty comment on a line of its own is nothing.
    if (line.trim() === NOTHING) {
      this.i++;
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
    if ((m = TITLE_LINE.exec(line)) && this.titleBefore(this.i + 1)) {
      this.group('title').blockTitle = lineText(m[1]!);
      this.i++;
      return;
    }
    if (indentOf(line) >= 4) return this.indentedCode();
    const fence = fenceOf(line);
    const chart = this.merged().chart;
    if (fence && chart && fence.info === DIAGRAM_LANGUAGE) {
      this.skipFence(fence);
      const kind = (CHART_KINDS as readonly unknown[]).includes(chart.kind) ? chart.kind : 'flowchart';
      const source = typeof chart.source === 'object' && chart.source !== null ? chart.source : null;
      this.emit({ type: 'chart', attrs: { kind, source } });
      return;
    }
    if (fence) {
      const language = decodeText(fence.info);
      const start = this.i + 1;
      const end = this.skipFence(fence);
      const lines = this.lines.slice(start, end).map((l) => stripCols(l, fence.indent));
      const text = lines.length ? lines.join('\n') + '\n' : '';
      this.emit({ type: 'codeBlock', attrs: { language: language === '' ? null : language }, ...(text ? { content: [{ type: 'text', text }] } : {}) });
      return;
    }
    const closed = closedHeading(line);
    if (closed) {
      this.i++;
      const content = readInline(closed.text, this.depth);
      this.emit({ type: 'heading', attrs: { level: Math.min(3, closed.level) }, ...(content.length ? { content } : {}) });
      return;
    }
    if ((m = DAY_LINE.exec(line))) {
      this.i++;
      this.clear();
      this.emit({ type: 'dayMarker', attrs: { date: m[1]!, whatMatters: lineText(m[2] ?? '') } }, false);
      return;
    }
    if (line === SECTION_HEADS.recipeBlock[0]) return this.sections('recipeBlock');
    if (line === SECTION_HEADS.decisionBlock[0]) return this.sections('decisionBlock');
    if (/^\*\*Q:\*\*( |$)/.test(line)) return this.qaBlock();
    const t = lead(line)!;
    if ((m = ATX.exec(t))) {
      this.i++;
      // A closing run of "#" after white space is not text.
      const text = headingText(m[2] ?? '');
      const content = readInline(text, this.depth);
      this.emit({ type: 'heading', attrs: { level: Math.min(3, m[1]!.length) }, ...(content.length ? { content } : {}) });
      return;
    }
    if (THEMATIC.test(t)) {
      this.i++;
      this.clear();
      this.emit({ type: 'horizontalRule' }, false);
      return;
    }
    if (t.startsWith('>')) return this.blockquote();
    if (itemStart(line)) return this.list();
    if (tableAt(line, this.line(this.i + 1))) return this.table();
    this.paragraphBlock();
  }

  // A bold line is a title when the line after it starts a block of its
  // own; before more text it is the paragraph's first line.
  private titleBefore(k: number): boolean {
    const next = this.line(k);
    if (blank(next)) return false;
    // Any item counts, an empty one or one numbered from 14 too: the writer titles such lists.
    return /^\*\*Q:\*\*( |$)/.test(next!) || !!itemStart(next!) || (interrupts(next!, this.line(k + 1)) && !SETEXT.test(lead(next!) ?? ''));
  }

  /** Moves past a fenced block; answers the index of its closing line (or the end). */
  private skipFence(fence: Fence): number {
    let k = this.i + 1;
    while (k < this.end && !closesFence(this.lines[k]!, fence)) k++;
    this.i = Math.min(k + 1, this.end);
    return k;
  }

  // Lines indented four columns or more, blank lines among them.
  private indentedCode(): void {
    const lines: string[] = [];
    while (this.i < this.end && (blank(this.lines[this.i]) || indentOf(this.lines[this.i]!) >= 4)) lines.push(stripCols(this.lines[this.i++]!, 4));
    while (lines.length && blank(lines[lines.length - 1])) lines.pop();
    // The blank lines after it belong to no block.
    this.emit({ type: 'codeBlock', attrs: { language: null }, content: [{ type: 'text', text: lines.join('\n') + '\n' }] });
  }

  private paragraphBlock(): void {
    const start = this.i;
    this.i++;
    let level = 0;
    while (this.i < this.end) {
      const l = this.lines[this.i]!;
      // A line of "=" or "-" under the text makes it a heading.
      if (SETEXT.test(lead(l) ?? 'x')) {
        level = l.trim()[0] === '=' ? 1 : 2;
        break;
      }
      if (interrupts(l, this.line(this.i + 1))) break;
      this.i++;
    }
    // As CommonMark reads a paragraph, white space that starts its lines is not text.
    const lines = this.lines.slice(start, this.i).map((l) => l.replace(/^[ \t]+/, ''));
    const last = lines.length - 1;
    lines[last] = lines[last]!.slice(0, endOf(lines[last]!, ' \t'));
    const content = readInline(lines.join('\n'), this.depth);
    if (level) {
      this.i++;
      this.emit({ type: 'heading', attrs: { level }, ...(content.length ? { content } : {}) });
    } else this.emit(paragraph(content));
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
    const track = new ParagraphTrack();
    while (this.i < this.end) {
      const l = this.lines[this.i]!;
      const t = lead(l);
      // The ">" and one column of white space after it; or a line that goes on with the quote's paragraph.
      if (t !== null && t.startsWith('>')) inner.push(stripCols(t.slice(1), 1, indentOf(l) + 1));
      else if (!blank(l) && track.open && !interrupts(l, this.line(this.i + 1))) inner.push(lazy(l));
      else break;
      track.add(inner[inner.length - 1]!);
      this.i++;
    }
    const content = this.nested(inner);
    this.emit({ type: 'blockquote', content: content.length ? content : [paragraph()] });
  }

  // An item's lines from its marker line on: those indented to its
  // content, blank lines followed by such a line, and lines that go on with
  // its paragraph.
  private itemBody(start: ItemStart): string[] {
    const body = [start.rest];
    const track = new ParagraphTrack().add(start.rest);
    const push = (l: string) => {
      body.push(l);
      track.add(l);
    };
    this.i++;
    // An item that starts with a blank line ends at a second one.
    if (start.rest === '' && blank(this.line())) return body;
    while (this.i < this.end) {
      const l = this.lines[this.i]!;
      if (blank(l)) {
        let k = this.i;
        while (k < this.end && blank(this.lines[k])) k++;
        if (k < this.end && indentOf(this.lines[k]!) >= start.offset) {
          for (; this.i < k; this.i++) push('');
          continue;
        }
        break;
      }
      if (indentOf(l) >= start.offset) push(stripCols(l, start.offset));
      // Another item's marker always ends the item.
      else if (track.open && !itemStart(l) && !interrupts(l, this.line(this.i + 1))) push(lazy(l));
      else break;
      this.i++;
    }
    return body;
  }

  private list(): void {
    const items: NodeJSON[] = [];
    let itemLines: Pending = {};
    const first = itemStart(this.line()!)!;
    // A numbered list's first number is kept when it is not 1.
    const start = first.number ?? 1;
    for (;;) {
      const line = this.line();
      if (line === undefined) break;
      const lm = itemStart(line);
      if (!lm || lm.family !== first.family) {
        // A pin comment or title between items belongs to the next item.
        const next = this.itemLinesAhead(first.family);
        if (next === null) break;
        itemLines = next;
        continue;
      }
      const body = this.itemBody(lm);
      // A pin comment first in the item is the item's (a later item's pin).
      let m: RegExpExecArray | null;
      if ((m = PIN_COMMENT.exec(body[0]!))) {
        itemLines = { ...itemLines, pinId: m[1]! };
        body.shift();
      }
      // A bold line directly followed by another is the item's title.
      if (body.length > 1 && !blank(body[1]) && (m = ITEM_TITLE_LINE.exec(body[0]!))) {
        itemLines = { ...itemLines, blockTitle: lineText(m[1]!) };
        body.shift();
      }
      const kids = this.nested(body);
      // An item's first block is a paragraph, empty when the item starts with another block.
      if (kids[0]?.type !== 'paragraph') kids.unshift(paragraph());
      const content = kids.map((k) => (ITEM_CHILD.has(k.type) ? k : asItemParagraph(k)));
      items.push(setAttrs({ type: 'listItem', attrs: lm.attrs, content }, itemLines));
      itemLines = {};
      // Blank lines between items keep the list.
      let k = this.i;
      while (k < this.end && blank(this.lines[k])) k++;
      if (k > this.i && k < this.end && itemStart(this.lines[k]!)?.family === first.family) this.i = k;
    }
    this.emit({ type: 'list', ...(start !== 1 ? { attrs: { start } } : {}), content: items });
  }

  // Block lines of a list item written before its marker line: a pin
  // comment and/or a title directly followed by a list line.
  private itemLinesAhead(family: string): Pending | null {
    const p: Pending = {};
    let k = this.i;
    let m: RegExpExecArray | null;
    if (k < this.end && (m = PIN_COMMENT.exec(this.lines[k]!))) {
      p.pinId = m[1]!;
      k++;
    }
    if (k < this.end && (m = TITLE_LINE.exec(this.lines[k]!))) {
      p.blockTitle = lineText(m[1]!);
      k++;
    }
    if (k === this.i || k >= this.end || itemStart(this.lines[k]!)?.family !== family) return null;
    this.i = k;
    return p;
  }

  private table(): void {
    const row = (l: string) => splitRow(l).map((c) => readInline(c.replace(/\\\|/g, '|'), this.depth));
    const header = row(this.lines[this.i]!);
    this.i += 2;
    const body: NodeJSON[][][] = [];
    // Rows run to a blank line or another block; each has the header's cells, padded or cut.
    while (this.i < this.end && !interrupts(this.lines[this.i]!, this.line(this.i + 1))) body.push(row(this.lines[this.i++]!));
    const width = header.length;
    for (const r of body) {
      r.length = Math.min(r.length, width);
      while (r.length < width) r.push([]);
    }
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

// A definition may run over a few lines: label, destination and title each
// may start a line of their own.
const DEFINITION = /^ {0,3}\[((?:[^\\\[\]]|\\[^]){1,999})\]:(?:[ \t]*\n)?[ \t]*(<[^<>\n]*>|[^\s<][^\s]*)(?:(?:[ \t]*\n[ \t]*|[ \t]+)(?:"(?:[^"\\]|\\[^])*"|'(?:[^'\\]|\\[^])*'|\((?:[^()\\]|\\[^])*\)))?$/;
const DEFINITION_LINES = 6;

// Link reference definitions on lines of their own where a paragraph
// could start (not inside code) are taken out; the first of a label wins.
function takeDefinitions(lines: string[], into: Map<string, string>): string[] {
  const out: string[] = [];
  let fence: Fence | null = null;
  let canStart = true;
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i]!;
    if (fence) {
      if (closesFence(l, fence)) fence = null;
      out.push(l);
      continue;
    }
    if (canStart && /^ {0,3}\[/.test(l)) {
      // The most lines that make one definition, none of them blank.
      let taken = 0;
      for (let n = Math.min(DEFINITION_LINES, lines.length - i); n >= 1 && taken === 0; n--) {
        const part = lines.slice(i, i + n);
        if (part.some(blank)) continue;
        const joined = part.join('\n');
        const m = DEFINITION.exec(joined.slice(0, endOf(joined, ' \t')));
        const key = m ? labelKey(m[1]!) : '';
        if (!m || key === '') continue;
        const raw = m[2]!;
        if (!into.has(key)) into.set(key, unescapeText(raw.startsWith('<') ? raw.slice(1, -1) : raw));
        taken = n;
      }
      if (taken > 0) {
        i += taken - 1;
        continue;
      }
    }
    // One on a line of its own inside quotes or first in an item: the markers stay.
    const inner = canStart ? afterMarkers(l) : null;
    if (inner && inner.rest.startsWith('[')) {
      const m = DEFINITION.exec(inner.rest.slice(0, endOf(inner.rest, ' \t')));
      const key = m ? labelKey(m[1]!) : '';
      if (m && key !== '') {
        if (!into.has(key)) into.set(key, unescapeText(m[2]!.startsWith('<') ? m[2]!.slice(1, -1) : m[2]!));
        out.push(inner.markers.replace(/[ \t]+$/, ''));
        continue;
      }
    }
    fence = fenceOf(l);
    canStart = blank(l) || !!fence || (lead(l) !== null && /^(#|>|[-*_]{3})/.test(lead(l)!));
    out.push(l);
  }
  return out;
}

// The quote and item markers that start a line, and what follows them; null when there are none.
function afterMarkers(l: string): { markers: string; rest: string } | null {
  let rest = l;
  for (let k = 0; k < 4; k++) {
    const t = lead(rest);
    if (t === null) break;
    if (t.startsWith('>')) rest = t.slice(1).replace(/^ /, '');
    else {
      const item = itemStart(rest);
      if (!item || item.attrs.marker === 'task') break;
      rest = item.rest;
    }
  }
  return rest === l ? null : { markers: l.slice(0, l.length - rest.length), rest };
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
    const found = new Map<string, string>();
    const lines = body === '' ? [] : takeDefinitions(body.split('\n'), found);
    references = found;
    const content = new BlockReader(lines, 0, lines.length, 0).run().out;
    return content.length ? { type: 'doc', content } : emptyDoc();
  } catch {
    return emptyDoc();
  } finally {
    references = new Map();
  }
}
