// Page documents as Markdown. The block comments carry what plain Markdown
// cannot (block ids, pins, block states); everything the user wrote is
// escaped so that both our reader and CommonMark readers give it back as
// written.
import { isObject, type MarkJSON, type NodeJSON } from '../schema/json';
import { normaliseDoc } from '../schema/load';
import { fillDerivedIds } from '../ids/blockIds';
import { diagramText } from '../blocks/chartSource';
import { safeHref } from '../schema/links';
import { CHART_KINDS, MARK_NAMES } from '../schema/names';
import { charAt, charBefore } from './chars';

export type MarkdownForm = 'page' | 'clipboard' | 'plain';

export interface WriteContext {
  form: MarkdownForm;
  /** Folder levels between the page file and the export root. */
  depth: number;
  /** Pins written in this page's front matter. */
  knownPins: ReadonlySet<string>;
}

/** Nesting deeper than any editor writes is not rendered. */
const MAX_DEPTH = 500;

export const DIAGRAM_LANGUAGE = 'mermaid';

const KIND: Record<string, string> = {
  decisionBlock: 'decision',
  qaBlock: 'qa',
  recipeBlock: 'recipe',
  table: 'table',
  chart: 'chart',
  codeBlock: 'code',
  attachment: 'attachment',
};

export const SECTION_HEADS: Record<'recipeBlock' | 'decisionBlock', readonly [string, string, string]> = {
  recipeBlock: ['### Given', '### Steps', '### Result'],
  decisionBlock: ['### Considered', '### Chose', '### Because'],
};

const FIELD_VALUE = /^[A-Za-z0-9_.:-]+$/;

const SECTION_LINES: ReadonlySet<string> = new Set([...SECTION_HEADS.recipeBlock, ...SECTION_HEADS.decisionBlock]);
export const DAY_LINE = /^## (\d{4}-\d{2}-\d{2})(?: — (.*))?$/;

// ---- input ------------------------------------------------------------------

function asNode(v: unknown): NodeJSON | null {
  return isObject(v) && typeof v.type === 'string' ? (v as unknown as NodeJSON) : null;
}

function kids(n: NodeJSON): NodeJSON[] {
  return Array.isArray(n.content) ? (n.content.map(asNode).filter(Boolean) as NodeJSON[]) : [];
}

function attrs(n: NodeJSON): Record<string, unknown> {
  return isObject(n.attrs) ? n.attrs : {};
}

function str(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

/**
 * A document from what a caller holds: a doc object, a node (wrapped), a
 * list of nodes, or the JSON text of any of these. Anything else is empty.
 */
export function toDoc(content: unknown): NodeJSON {
  let v = content;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return { type: 'doc', content: [] };
    }
  }
  if (Array.isArray(v)) return { type: 'doc', content: v.map(asNode).filter(Boolean) as NodeJSON[] };
  const node = asNode(v);
  if (!node) return { type: 'doc', content: [] };
  return node.type === 'doc' ? node : { type: 'doc', content: [node] };
}

/** Normalised as on load; with a page id, missing or duplicate block ids derived for it. */
export function prepareDoc(content: unknown, pageId: string | null): NodeJSON {
  try {
    const doc = normaliseDoc(toDoc(content));
    return pageId ? fillDerivedIds(doc, pageId) : doc;
  } catch {
    return { type: 'doc', content: [] };
  }
}

// ---- inline -------------------------------------------------------------------

// The empty comment: a line for an empty item's title to stand on, the text
// of an empty task item (GFM reads a task only with text), and a split in a
// text no reader should link.
const NOTHING = '<!-- -->';

const ALWAYS_ESCAPED = /[\\`*_{}[\]<>~&]/g;

/**
 * User text as Markdown text. `lineStart` says whether the text begins a
 * line; a line that starts with a block marker gets it escaped.
 */
export function escapeText(text: string, lineStart: boolean, opts: { heading?: boolean; cell?: boolean } = {}): string {
  let s = text.replace(ALWAYS_ESCAPED, '\\$&');
  // A heading drops a closing run of "#", so none is left raw.
  if (opts.heading) s = s.replace(/#/g, '\\#');
  // GFM reads web and e-mail addresses in text as links, escapes or not (it
  // reads them after escapes); the empty comment splits the address, and
  // every reader shows it as nothing.
  s = s
    .replace(/:\/\//g, NOTHING + '://')
    .replace(/(www)\./gi, '$1' + NOTHING + '.')
    .replace(/([A-Za-z0-9._+-])@(?=[A-Za-z0-9])/g, '$1' + NOTHING + '@');
  const lineMarker = opts.cell ? /^([ \t]*)([#+\-=])/ : /^([ \t]*)([#+\-=|])/;
  return s
    .split('\n')
    .map((line, i) =>
      i === 0 && !lineStart
        ? line
        : line
            .replace(lineMarker, '$1\\$2')
            .replace(/^([ \t]*\d+)([.)])/, '$1\\$2')
            // White space that starts a line is dropped, or read as code when it is four
            // columns wide; its first character as a character reference is kept.
            .replace(/^[ \t]/, (c) => (c === ' ' ? '&#32;' : '&#9;')),
    )
    .join('\n');
}

/** A character as a decimal character reference. */
function charRef(c: string): string {
  return '&#' + c.codePointAt(0)! + ';';
}

/** Code text inside a backtick run longer than any in it, as CommonMark reads code spans. */
export function codeSpan(text: string): string {
  let longest = 0;
  for (const m of text.matchAll(/`+/g)) longest = Math.max(longest, m[0].length);
  const run = '`'.repeat(longest + 1);
  const pad = text.startsWith('`') || text.endsWith('`') || (/^ [\s\S]* $/.test(text) && text.trim() !== '') ? ' ' : '';
  return run + pad + text + pad + run;
}

function linkDestination(href: string): string {
  // A backtick would open a code span, which binds before the link.
  const s = href.replace(/[\r\n`]/g, (c) => (c === '\n' ? '%0A' : c === '\r' ? '%0D' : '%60'));
  if (/[\s<>]/.test(s) || s === '') return '<' + s.replace(/[\\<>]/g, '\\$&') + '>';
  return s.replace(/[\\()]/g, '\\$&');
}

// `alt`: the underscore forms, for a mark that opens right where a "*" run
// closed (the two runs would read as one).
function openMark(m: MarkJSON, alt = false): string {
  switch (m.type) {
    case 'bold':
      return alt ? '__' : '**';
    case 'italic':
      return alt ? '_' : '*';
    case 'strike':
      return '~~';
    case 'underline':
      return '<u>';
    case 'link':
      return '[';
    default:
      return '';
  }
}

function closeMark(m: MarkJSON, alt = false): string {
  switch (m.type) {
    case 'bold':
      return alt ? '__' : '**';
    case 'italic':
      return alt ? '_' : '*';
    case 'strike':
      return '~~';
    case 'underline':
      return '</u>';
    case 'link':
      return '](' + linkDestination(String(m.attrs?.href ?? '')) + ')';
    default:
      return '';
  }
}

function sameMark(a: MarkJSON, b: MarkJSON): boolean {
  return a.type === b.type && JSON.stringify(a.attrs ?? null) === JSON.stringify(b.attrs ?? null);
}

function marksOf(n: NodeJSON): MarkJSON[] {
  const out: MarkJSON[] = [];
  for (const m of Array.isArray(n.marks) ? n.marks : []) {
    if (!isObject(m) || typeof m.type !== 'string' || !MARK_NAMES.has(m.type)) continue;
    if (out.some((o) => o.type === m.type)) continue;
    if (m.type === 'link' && safeHref((m as MarkJSON).attrs?.href) === null) continue;
    out.push(m as MarkJSON);
  }
  return out;
}

function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? '';
}

function decoded(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

function fileLink(a: Record<string, unknown>): string {
  const name = (str(a.filename) ?? '').replace(/[\t\n\r ]+/g, ' ').replace(/^ | $/g, '') || 'file';
  return '[' + escapeText(name, false) + '](../files/' + encodeURIComponent(exportImageName(str(a.blob_hash), str(a.filename))).replace(/\(/g, '%28').replace(/\)/g, '%29') + ')';
}

/** The relative link from a page file `depth` folders deep to an exported image. */
export function imageLink(name: string, depth: number): string {
  const up = '../'.repeat(Math.max(1, Math.floor(depth) || 1));
  return up + 'images/' + encodeURIComponent(name).replace(/\(/g, '%28').replace(/\)/g, '%29');
}

/** The file name an image attachment gets in the export's images folder. */
export function exportImageName(blobHash: string | null | undefined, filename: string | null | undefined): string {
  // Only a real blob hash names anything: the name becomes a path.
  const prefix = typeof blobHash === 'string' && /^[0-9a-f]{64}$/.test(blobHash) ? blobHash.slice(0, 8) : 'blob';
  const base = (typeof filename === 'string' && filename !== '' ? filename : 'image')
    .replace(/[^A-Za-z0-9._-]+/g, '-')
    .replace(/^[-.]+/, '')
    .replace(/-+$/, '');
  return `${prefix}-${base === '' ? 'image' : base}`;
}

function localImageName(a: Record<string, unknown>): string {
  const local = str(a.localPath);
  if (local) return lastSegment(local) || 'image';
  const src = str(a.src);
  if (src) return decoded(lastSegment(src.replace(/[?#][\s\S]*$/, ''))) || 'image';
  return 'image';
}

// How many texts from `from` on carry `mark` without a break.
function runLength(content: NodeJSON[], from: number, mark: MarkJSON): number {
  let k = from;
  while (k < content.length && content[k]!.type === 'text' && marksOf(content[k]!).some((m) => sameMark(m, mark))) k++;
  return k - from;
}

// Neighbouring code texts are one code span: two spans side by side would
// read as one run of backticks.
function mergeCode(content: NodeJSON[]): NodeJSON[] {
  const out: NodeJSON[] = [];
  for (const n of content) {
    const prev = out[out.length - 1];
    const isCode = (x: NodeJSON) => x.type === 'text' && typeof x.text === 'string' && marksOf(x).some((m) => m.type === 'code');
    if (prev && isCode(prev) && isCode(n)) out[out.length - 1] = { ...prev, text: prev.text! + n.text! };
    else out.push(n);
  }
  return out;
}

function inlineNode(n: NodeJSON, ctx: WriteContext, oneLine: boolean): string {
  const a = attrs(n);
  switch (n.type) {
    case 'hardBreak':
      return oneLine ? ' ' : '  \n';
    case 'pageRef':
      return '[[' + escapeText(str(a.labelSnapshot) ?? str(a.targetId) ?? '?', false) + ']]';
    case 'pinRef':
      return '[[' + escapeText(str(a.labelSnapshot) ?? str(a.pinId) ?? '?', false) + ']]';
    case 'localImage':
      return '![' + escapeText(typeof a.alt === 'string' ? a.alt : '', false) + '](' + imageLink(localImageName(a), ctx.depth) + ')';
    case 'attachment':
      // A copied file is named by a link as the folder export writes it, which pastes back as the file.
      if (a.kind !== 'image') return ctx.form === 'clipboard' ? fileLink(a) : '';
      return (
        '![' +
        escapeText(typeof a.filename === 'string' ? a.filename : '', false) +
        '](' +
        imageLink(exportImageName(str(a.blob_hash), str(a.filename)), ctx.depth) +
        ')'
      );
    default:
      return '';
  }
}

interface DelimRun {
  at: number;
  end: number;
  ch: string;
  open: boolean;
}

const ASCII_PUNCT = /^[!-/:-@[-`{-~]$/;
const UNICODE_PUNCT = /^[\p{P}\p{S}]$/u;

// A side every reader takes as white space or punctuation.
function plainSide(c: string | undefined): boolean {
  return c === undefined || c === ' ' || c === '\t' || c === '\n' || ASCII_PUNCT.test(c);
}

function punctSide(c: string | undefined): boolean {
  return c !== undefined && (ASCII_PUNCT.test(c) || UNICODE_PUNCT.test(c));
}

/**
 * A delimiter run only opens when it is left-flanking and only closes when
 * it is right-flanking: a run between a letter outside and punctuation
 * inside ("price**($5)**now") is neither, and an underscore run with a
 * letter outside is both. The outside letter is then written as a
 * character reference, which ends in (or starts with) punctuation.
 */
function flankRuns(out: string, runs: DelimRun[]): string {
  const groups: DelimRun[][] = [];
  for (const r of runs) {
    const g = groups[groups.length - 1];
    const last = g?.[g.length - 1];
    if (last && last.end === r.at && last.ch === r.ch && last.open === r.open) g!.push(r);
    else groups.push([r]);
  }
  for (let k = groups.length - 1; k >= 0; k--) {
    const g = groups[k]!;
    const { at, ch, open } = g[0]!;
    const end = g[g.length - 1]!.end;
    const inner = open ? charAt(out, end) : charBefore(out, at);
    const outer = open ? charBefore(out, at) : charAt(out, end);
    if (plainSide(outer) || (ch !== '_' && !punctSide(inner))) continue;
    const c = outer!;
    out = open ? out.slice(0, at - c.length) + charRef(c) + out.slice(at) : out.slice(0, end) + charRef(c) + out.slice(end + c.length);
  }
  return out;
}

/**
 * Inline content as Markdown. Marks shared by neighbouring texts stay open
 * across them, and white space is kept outside a mark's delimiters so every
 * delimiter reads as one.
 */
export function renderInline(given: NodeJSON[], ctx: WriteContext, opts: { heading?: boolean; cell?: boolean } = {}): string {
  const content = mergeCode(given);
  // Breaks and spaces that end the text show nothing in Markdown.
  const blankEnd = (n: NodeJSON) => n.type === 'hardBreak' || (n.type === 'text' && typeof n.text === 'string' && n.text.trim() === '' && !marksOf(n).some((m) => m.type === 'code'));
  while (content.length && blankEnd(content[content.length - 1]!)) content.pop();
  let out = '';
  // Whether the current output line holds only white space so far.
  let lineBlank = true;
  // A mention's "]]" right before "(" would read as a link's text and destination.
  let afterMention = false;
  const emit = (str: string) => {
    if (str === '') return;
    if (afterMention && str.startsWith('(')) str = '\\' + str;
    afterMention = false;
    const nl = str.lastIndexOf('\n');
    lineBlank = nl >= 0 ? /^[ \t]*$/.test(str.slice(nl + 1)) : lineBlank && /^[ \t]*$/.test(str);
    out += str;
  };
  const stack: MarkJSON[] = [];
  const altOf: boolean[] = [];
  const runs: DelimRun[] = [];
  const emitDelim = (str: string, open: boolean) => {
    if (/^[*_~]+$/.test(str)) runs.push({ at: out.length, end: out.length + str.length, ch: str[0]!, open });
    emit(str);
  };
  let pendingSpace = '';
  const atLineStart = () => lineBlank;
  const closeTo = (n: number) => {
    while (stack.length > n) {
      emitDelim(closeMark(stack.pop()!, altOf.pop()!), false);
    }
  };
  const flushSpace = () => {
    emit(escapeText(pendingSpace, atLineStart(), opts));
    pendingSpace = '';
  };
  for (let index = 0; index < content.length; index++) {
    const n = content[index]!;
    if (n.type !== 'text') {
      const text = inlineNode(n, ctx, opts.heading === true || opts.cell === true);
      if (text === '') continue;
      closeTo(0);
      // Spaces before a line break read as nothing, so none are written.
      if (n.type === 'hardBreak' && text !== ' ') pendingSpace = '';
      flushSpace();
      // A line of spaces alone would read as a blank line.
      emit(text === '  \n' && atLineStart() ? '\\\n' : text);
      afterMention = n.type === 'pageRef' || n.type === 'pinRef';
      continue;
    }
    const text = typeof n.text === 'string' ? n.text : '';
    if (text === '') continue;
    const marks = marksOf(n);
    const code = marks.some((m) => m.type === 'code');
    const outer = marks.filter((m) => m.type !== 'code');
    let lead = '';
    let core = text;
    let trail = '';
    if (!code) {
      const start = text.length - text.trimStart().length;
      const end = text.trimEnd().length;
      lead = text.slice(0, start);
      core = end > start ? text.slice(start, end) : '';
      trail = end > start ? text.slice(end) : '';
    }
    if (core === '') {
      // Marks it does not share end before it.
      let shared = 0;
      while (shared < stack.length && outer.some((o) => sameMark(o, stack[shared]!))) shared++;
      closeTo(shared);
      pendingSpace += text;
      continue;
    }
    const has = (list: MarkJSON[], m: MarkJSON) => list.some((o) => sameMark(o, m));
    let keep = 0;
    while (keep < stack.length && has(outer, stack[keep]!)) keep++;
    closeTo(keep);
    pendingSpace += lead;
    flushSpace();
    // Marks that run on longer open first, so fewer delimiters close and reopen.
    const opening = outer.filter((m) => !has(stack, m)).map((m, order) => ({ m, order, run: runLength(content, index, m) }));
    opening.sort((a, b) => b.run - a.run || a.order - b.order);
    // Bold and italic opened together take different characters ("**_"):
    // a run of three would pair with runs inside it unevenly.
    const lastRun = runs[runs.length - 1];
    let alt = !!lastRun && !lastRun.open && lastRun.ch === '*' && lastRun.end === out.length;
    for (const { m } of opening) {
      // "!" before a link's "[" would make it an image.
      if (m.type === 'link' && /(^|[^\\])!$/.test(out.slice(-2))) out = out.slice(0, -1) + '\\!';
      emitDelim(openMark(m, alt), true);
      stack.push(m);
      altOf.push(alt);
      if (m.type === 'bold' || m.type === 'italic') alt = !alt;
    }
    emit(code ? codeSpan(core) : escapeText(core, atLineStart(), opts));
    pendingSpace = trail;
  }
  closeTo(0);
  // A text's own line breaks never open a run of blank lines or start or end the block.
  return collapse(flankRuns(out, runs)).replace(/^\n+|\n+$/g, '');
}

// ---- blocks -------------------------------------------------------------------

function plainText(n: NodeJSON): string {
  if (n.type === 'text') return typeof n.text === 'string' ? n.text : '';
  return kids(n).map(plainText).join('');
}

function qaState(n: NodeJSON): string | null {
  const open = kids(n).some((pair) => {
    const [q, a] = kids(pair);
    return !!q && plainText(q).trim() !== '' && (!a || plainText(a).trim() === '');
  });
  return open ? 'open' : null;
}

function blockComment(n: NodeJSON, ctx: WriteContext): string | null {
  if (ctx.form === 'plain') return null;
  const a = attrs(n);
  const kind = KIND[n.type] ?? null;
  const decision = n.type === 'decisionBlock';
  if (ctx.form === 'clipboard' && !decision) return null;
  const state = decision ? (a.blockState === 'superseded' ? 'superseded' : 'standing') : n.type === 'qaBlock' ? qaState(n) : null;
  const pin = ctx.form === 'page' && typeof a.pinId === 'string' && ctx.knownPins.has(a.pinId) ? a.pinId : null;
  if (!kind && !pin && !state) return null;
  const fields: [string, unknown][] = [
    ['id', ctx.form === 'page' ? a.blockId : null],
    ['kind', kind],
    ['state', state],
    ['at', decision ? a.blockStateAt : null],
    ['pin', pin],
  ];
  let out = '<!-- quorvel block';
  for (const [name, v] of fields) if (typeof v === 'string' && FIELD_VALUE.test(v)) out += ` ${name}=${v}`;
  return out + ' -->';
}

// A title is one line: a line break in it would end the title line.
function titleLine(title: string): string {
  return '**' + escapeText(title.trim().replace(/\s*[\r\n]+\s*/g, ' '), false) + '**';
}

function blockLines(n: NodeJSON, ctx: WriteContext): string[] {
  const lines: string[] = [];
  const comment = blockComment(n, ctx);
  if (comment) lines.push(comment);
  const title = attrs(n).blockTitle;
  if (typeof title === 'string' && title.trim() !== '') lines.push(titleLine(title));
  return lines;
}

// A list item's pin is the short pin comment, so a reader tells it from the
// list's own block comment. The first item's comes before its marker line;
// a later item's is its first line, as a comment between two items would
// end the list for CommonMark.
function itemPinLines(item: NodeJSON, ctx: WriteContext): string[] {
  const pin = attrs(item).pinId;
  return ctx.form === 'page' && typeof pin === 'string' && ctx.knownPins.has(pin) && FIELD_VALUE.test(pin) ? [`<!-- quorvel:pin:${pin} -->`] : [];
}

/** A block with its comment and title lines; "" when the block writes nothing. */
export function renderBlock(n: NodeJSON, ctx: WriteContext, depth = 0, altList = false): string {
  const body = renderBody(n, ctx, depth, false, altList);
  if (body === '') return '';
  return [...blockLines(n, ctx), body].join('\n');
}

// Sibling blocks with an empty line between. A list right after a list
// takes the other markers ("*" and ")"): with the same ones CommonMark
// reads the two as one list.
function renderSiblings(nodes: NodeJSON[], ctx: WriteContext, depth: number): string {
  const out: string[] = [];
  let prevList = false;
  let prevAlt = false;
  for (const c of nodes) {
    const alt: boolean = c.type === 'list' && prevList && !prevAlt;
    const text = renderBlock(c, ctx, depth, alt);
    if (text === '') continue;
    out.push(text);
    prevList = c.type === 'list';
    prevAlt = alt;
  }
  return out.join('\n\n');
}

function renderChildren(n: NodeJSON, ctx: WriteContext, depth: number): string {
  return renderSiblings(kids(n), ctx, depth + 1);
}

// Longer than every backtick run in the text, so no line of it closes the
// fence and no run reads as the fence's own.
function fenceFor(text: string): string {
  let longest = 0;
  for (const m of text.matchAll(/`+/g)) longest = Math.max(longest, m[0].length);
  return '`'.repeat(Math.max(3, longest + 1));
}

// Runs of blank lines outside code read as one; code keeps its own.
function collapse(s: string): string {
  return s.replace(/\n{3,}/g, '\n\n');
}


function renderList(n: NodeJSON, ctx: WriteContext, depth: number, alt = false): string {
  const lines: string[] = [];
  // A list read with a start number keeps it for its first numbered run.
  const start = attrs(n).start;
  let counter = Number.isInteger(start) && (start as number) >= 0 && (start as number) <= 999_999_999 ? (start as number) - 1 : 0;
  const bullet = alt ? '*' : '-';
  let later = false;
  for (const item of kids(n)) {
    if (item.type !== 'listItem') continue;
    const a = attrs(item);
    const pin = itemPinLines(item, ctx);
    let marker: string;
    // A later number is never read, but past nine digits it is no marker at all.
    if (a.marker === 'ordered') marker = `${Math.min(++counter, 999_999_999)}${alt ? ')' : '.'} `;
    else {
      counter = 0;
      marker = a.marker === 'task' ? (a.checked === true ? `${bullet} [x] ` : `${bullet} [ ] `) : `${bullet} `;
    }
    if (!later) lines.push(...pin);
    const body = renderChildren(item, ctx, depth).trim();
    // An item's title is its first line: before the marker, CommonMark would
    // read it as more of the item before. Before the item's text it ends in a
    // line break, or other readers would read the two as one line.
    const title = a.blockTitle;
    const titled = typeof title === 'string' && title.trim() !== '';
    const lead = kids(item)[0];
    const textFirst = !!lead && lead.type === 'paragraph' && renderBody(lead, ctx, depth + 1) !== '';
    const own = [...(later ? pin : []), ...(titled ? [titleLine(title) + (textFirst ? '\\' : ''), body === '' ? NOTHING : body] : body === '' ? [] : [body])];
    later = true;
    if (own.length === 0) {
      // A copy's empty task is the box alone, as people write one.
      lines.push(a.marker === 'task' && ctx.form !== 'clipboard' ? marker + NOTHING : marker.trimEnd());
      continue;
    }
    const [first, ...rest] = own.join('\n').split('\n');
    // CommonMark's item content starts after the bullet: the task box is text.
    const indent = ' '.repeat(a.marker === 'task' ? 2 : marker.length);
    lines.push(marker + first, ...rest.map((l) => (l === '' ? '' : indent + l)));
  }
  return lines.join('\n');
}

function cellText(cell: NodeJSON, ctx: WriteContext, depth: number): string {
  return kids(cell)
    .map((c) => renderBody(c, ctx, depth + 1, true))
    .join(' ')
    .trim()
    .replace(/\|/g, '\\|')
    .replace(/\n/g, ' ');
}

function renderTable(n: NodeJSON, ctx: WriteContext, depth: number): string {
  const rows = kids(n).filter((r) => r.type === 'tableRow');
  const first = rows[0];
  if (!first) return '';
  const firstCells = kids(first);
  if (firstCells.length === 0) return '';
  const headed = firstCells.every((c) => c.type === 'tableHeader');
  const row = (cells: string[]) => '| ' + cells.join(' | ') + ' |';
  const header = headed ? firstCells.map((c) => cellText(c, ctx, depth)) : firstCells.map(() => '');
  const lines = [row(header), row(header.map(() => '---'))];
  for (const r of headed ? rows.slice(1) : rows) lines.push(row(kids(r).map((c) => cellText(c, ctx, depth))));
  return lines.join('\n');
}

function renderSections(n: NodeJSON, ctx: WriteContext, depth: number, heads: readonly [string, string, string]): string {
  const children = kids(n);
  const parts: string[] = [];
  heads.forEach((head, i) => {
    const child = children[i];
    if (!child) return;
    parts.push(head);
    const block = renderBlock(child, ctx, depth + 1);
    if (block !== '') parts.push(block);
    if (i < 2) parts.push('');
  });
  return parts.join('\n').trimEnd();
}

function renderChart(n: NodeJSON): string {
  const a = attrs(n);
  const kind = typeof a.kind === 'string' && a.kind !== '' ? a.kind : 'flowchart';
  const source = a.source === undefined ? null : a.source;
  const json = JSON.stringify({ kind, source }).replace(/-->/g, '--\\u003e');
  let text = collapse(diagramText((CHART_KINDS as readonly string[]).includes(kind) ? kind : 'flowchart', source));
  if (text === '') text = `${kind}\n  (empty)`;
  const fence = fenceFor(text);
  return `<!-- quorvel:chart-source:${json} -->\n${fence}${DIAGRAM_LANGUAGE}\n${text}\n${fence}`;
}

function renderCode(n: NodeJSON): string {
  const lang = typeof attrs(n).language === 'string' ? (attrs(n).language as string).trim() : '';
  const text = kids(n).map(plainText).join('');
  const fence = fenceFor(text);
  // A backtick or line break in the info string would end the fence.
  const info = /[`\n]/.test(lang) ? '' : lang;
  return fence + info + '\n' + text + (text.endsWith('\n') ? '' : '\n') + fence;
}

function renderBody(n: NodeJSON, ctx: WriteContext, depth: number, inCell = false, altList = false): string {
  if (depth > MAX_DEPTH) return '';
  const a = attrs(n);
  switch (n.type) {
    case 'paragraph': {
      const text = renderInline(kids(n), ctx, { cell: inCell });
      // A line of spaces alone reads as a blank line.
      return text.trim() === '' ? '' : text;
    }
    case 'heading': {
      const level = Math.min(6, Math.max(1, Number.isInteger(a.level) ? (a.level as number) : 1));
      const text = renderInline(kids(n), ctx, { heading: true, cell: inCell });
      if (text === '') return '#'.repeat(level);
      const line = '#'.repeat(level) + ' ' + text;
      // A heading that would read as a section header or a day marker gets a
      // closing "#" run, which CommonMark and our reader both drop.
      return SECTION_LINES.has(line) || DAY_LINE.test(line) ? line + ' #' : line;
    }
    case 'blockquote': {
      const inner = renderChildren(n, ctx, depth).trimEnd();
      return inner === '' ? '' : inner.split('\n').map((l) => (l === '' ? '>' : '> ' + l)).join('\n');
    }
    case 'list':
      return renderList(n, ctx, depth, altList);
    case 'table':
      return inCell ? '' : renderTable(n, ctx, depth);
    case 'codeBlock':
      return renderCode(n);
    case 'chart':
      return renderChart(n);
    case 'recipeBlock':
    case 'decisionBlock':
      return renderSections(n, ctx, depth, SECTION_HEADS[n.type]);
    case 'qaBlock':
      return kids(n)
        .map((pair) => renderBody(pair, ctx, depth + 1))
        .filter((s) => s !== '')
        .join('\n\n');
    case 'qaPair': {
      const [q, an] = kids(n);
      const qt = q ? renderInline(kids(q), ctx) : '';
      const at = an ? renderInline(kids(an), ctx) : '';
      return qt === '' && at === '' ? '' : `**Q:** ${qt}\n\n**A:** ${at}`;
    }
    case 'dayMarker': {
      const date = typeof a.date === 'string' ? a.date : '';
      const focus = typeof a.whatMatters === 'string' ? a.whatMatters.trim() : '';
      if (date === '' && focus === '') return '';
      return '## ' + date + (focus ? ' — ' + collapse(escapeText(focus, false, { heading: true })) : '');
    }
    case 'horizontalRule':
      return '---';
    case 'attachment':
    case 'localImage':
      return inlineNode(n, ctx, false);
    default:
      return '';
  }
}

/** The body of a page file: blocks with an empty line between, one final newline. Code is written verbatim. */
export function renderDoc(doc: NodeJSON, ctx: WriteContext): string {
  const body = renderSiblings(kids(doc), ctx, 0).trimEnd();
  return body + '\n';
}
