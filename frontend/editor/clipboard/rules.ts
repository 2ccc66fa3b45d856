// What a paste does, decided from what the clipboard holds: an ordered plan
// of steps, tried until one takes the paste. Text over the size limit is
// refused before anything parses it.

export const PASTE_LIMIT = 4 * 1024 * 1024;
export const PASTE_TOO_LARGE = 'that paste is too large to take in one go.';
export const MARKDOWN_FAILED = "couldn't parse as markdown. pasted as plain text.";

export interface PasteSummary {
  types: readonly string[];
  files: readonly { name: string; type: string; size: number }[];
  itemCount: number;
  plain: string;
  html: string;
  markdown: string;
  inShell: boolean;
  desktopOs: boolean;
  // Plain text of this run's last copy from the editor, if any.
  lastCopyPlain: string | null;
}

export type PasteStep =
  | { kind: 'refuse'; message: string }
  | { kind: 'wrapper' }
  | { kind: 'lastCopy' }
  | { kind: 'image'; index: number }
  | { kind: 'readImage' }
  | { kind: 'markdown'; text: string }
  | { kind: 'markdownFailedNotice' }
  | { kind: 'html' }
  | { kind: 'default' }
  | { kind: 'plainText'; text: string };

// UTF-8 length without encoding the whole text when it cannot matter.
export function utf8Length(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

export function overLimit(s: string, limit = PASTE_LIMIT): boolean {
  if (s.length > limit) return true;
  if (s.length * 3 <= limit) return false;
  return utf8Length(s) > limit;
}

const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source', 'track', 'wbr']);
export const MAX_HTML_DEPTH = 400;

// Nesting deeper than any page writes: the browser's own HTML parser takes
// tens of seconds on such input, so it is never handed to it.
export function htmlTooDeep(html: string, limit = MAX_HTML_DEPTH): boolean {
  let depth = 0;
  for (const m of html.matchAll(/<(\/?)([a-zA-Z][\w-]*)[^>]*>/g)) {
    if (VOID.has(m[2]!.toLowerCase())) continue;
    if (m[1]) depth = Math.max(0, depth - 1);
    else if (!m[0].endsWith('/>') && ++depth > limit) return true;
  }
  return false;
}

// The text of HTML that is not parsed.
export function htmlText(html: string): string {
  return html
    .replace(/<(script|style)[^>]*>[\s\S]*?<\/\1>/gi, '')
    .replace(/<[^>]*>/g, '')
    .replace(/&nbsp;/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');
}

export function pastePlan(p: PasteSummary, isImage: (f: { name: string; type: string }) => boolean): PasteStep[] {
  if (overLimit(p.plain) || overLimit(p.html) || overLimit(p.markdown)) return [{ kind: 'refuse', message: PASTE_TOO_LARGE }];
  if (p.html && htmlTooDeep(p.html)) {
    return [{ kind: 'plainText', text: p.plain || htmlText(p.html) }];
  }
  const steps: PasteStep[] = [];
  if (p.html && p.html.includes('data-quorvel-block')) steps.push({ kind: 'wrapper' });
  if (p.lastCopyPlain !== null && p.plain !== '' && p.plain === p.lastCopyPlain) steps.push({ kind: 'lastCopy' });
  const image = p.files.findIndex((f) => isImage(f));
  if (image >= 0) {
    steps.push({ kind: 'image', index: image });
    return steps;
  }
  if (p.inShell && p.desktopOs && p.types.length === 0 && p.files.length === 0 && p.itemCount === 0) {
    steps.push({ kind: 'readImage' });
    return steps;
  }
  const hasHtml = p.types.includes('text/html') || p.html !== '';
  let triedMarkdown = false;
  if (p.markdown.trim()) {
    steps.push({ kind: 'markdown', text: p.markdown });
    triedMarkdown = true;
  } else if (p.plain && !hasHtml && looksLikeMarkdown(p.plain)) {
    steps.push({ kind: 'markdown', text: p.plain });
    triedMarkdown = true;
  }
  if (triedMarkdown) steps.push({ kind: 'markdownFailedNotice' });
  if (p.html) steps.push({ kind: 'html' });
  steps.push({ kind: 'default' });
  return steps;
}

const FENCE = /^ {0,3}(?:```|~~~)/m;
const TASK = /^ *[-*+] +\[( |x|X)\] +/m;
const LIST_LINE = /^ *(?:[-*+] |\d+[.)] )/;
const HEADING = /^#{1,6} /m;
const BOLD = /\*\*[^\s*][^]*?\*\*/;
const BULLET = /^ *[-*+] /m;
const NUMBERED = /^ *\d+[.)] /m;
const QUOTE = /^> /m;
// "[text](destination)" on one line, looked for from each "](" within a
// bounded reach, so text full of brackets takes linear time.
function hasLink(t: string): boolean {
  for (let k = t.indexOf(']('); k >= 0; k = t.indexOf('](', k + 2)) {
    const before = t.slice(Math.max(0, k - 300), k);
    const open = before.lastIndexOf('[');
    const after = t.slice(k + 2, k + 2002);
    const close = after.indexOf(')');
    if (open >= 0 && open < before.length - 1 && !before.slice(open).includes('\n') && close > 0 && !/\s/.test(after.slice(0, close))) return true;
  }
  return false;
}
const DELIMITER_ROW = /^\|?:?-+:?(?:\|:?-+:?)*\|?$/;

// A table's header line followed by its delimiter row (tested without its spaces).
function hasTable(lines: string[]): boolean {
  for (let i = 1; i < lines.length; i++) {
    const row = lines[i]!;
    if (row.includes('-') && row.includes('|') && lines[i - 1]!.includes('|') && DELIMITER_ROW.test(row.replace(/[ \t]+/g, ''))) return true;
  }
  return false;
}
// A heading on the first line with more text after it.
const LEADING_HEADING = /^#{1,6} [^\n]*\n\s*\S/;

export function looksLikeMarkdown(text: string): boolean {
  const t = text.replace(/\r\n?/g, '\n');
  const lines = t.split('\n');
  if (FENCE.test(t) || TASK.test(t) || hasTable(lines) || LEADING_HEADING.test(t)) return true;
  let listLines = 0;
  for (const line of lines) if (LIST_LINE.test(line) && ++listLines >= 2) return true;
  let signs = 0;
  for (const re of [HEADING, BOLD, BULLET, NUMBERED, QUOTE]) if (re.test(t)) signs++;
  if (hasLink(t)) signs++;
  return signs >= 2;
}
