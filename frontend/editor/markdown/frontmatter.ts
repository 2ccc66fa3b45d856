// The front-matter header of the journal's Markdown files: a small YAML
// writer for the few shapes these files hold. Every string is written so a
// YAML 1.2 reader gives it back unchanged (plain when nothing in it could
// read as something else, double-quoted otherwise).

/** A text written as a YAML literal block ("|"). */
export class Literal {
  constructor(readonly text: string) {}
}

export type FmValue = null | undefined | boolean | number | string | Literal | FmValue[] | FmObject;
export interface FmObject {
  [key: string]: FmValue;
}

// Characters a YAML stream may not hold raw (and the line separators some
// readers still break on): written escaped inside double quotes.
const UNPRINTABLE = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\u2028\u2029\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
const ESCAPED = /[\\"\u0000-\u001f\u007f-\u009f\u2028\u2029\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

const SHORT_ESCAPES: Record<string, string> = { '\\': '\\\\', '"': '\\"', '\n': '\\n', '\t': '\\t', '\r': '\\r' };

function hex4(c: string): string {
  return '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0');
}

export function quoted(s: string): string {
  return '"' + s.replace(ESCAPED, (c) => SHORT_ESCAPES[c] ?? hex4(c)) + '"';
}

// Plain text a YAML 1.2 reader would take for a number, a boolean or null.
function readsAsOther(s: string): boolean {
  if (/^(true|false|null|yes|no|~)$/i.test(s)) return true;
  if (/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(s)) return true;
  if (/^[-+]?\.(inf|nan)$/i.test(s)) return true;
  return /^0x[0-9a-f]+$/i.test(s) || /^0o[0-7]+$/i.test(s);
}

export function needsQuotes(s: string): boolean {
  return (
    s === '' ||
    /[\n\r\t]/.test(s) ||
    UNPRINTABLE.test(s) ||
    /^\s|\s$/.test(s) ||
    /^[:#&*!|>'"%@`,[\]{}?-]/.test(s) ||
    /:(\s|$)/.test(s) ||
    /\s#/.test(s) ||
    readsAsOther(s)
  );
}

/** A string as a YAML scalar. */
export function scalar(s: string): string {
  return needsQuotes(s) ? quoted(s) : s;
}

// A literal block holds its text raw, so only printable text goes in one.
function literalSafe(text: string): boolean {
  return !/\r/.test(text) && !UNPRINTABLE.test(text) && !/[\u0085\ufeff]/.test(text);
}

function isPlainObject(v: unknown): v is FmObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v) && !(v instanceof Literal);
}

function present(v: FmValue): boolean {
  if (v === null || v === undefined) return false;
  if (typeof v === 'number') return Number.isFinite(v);
  return true;
}

function entryLines(key: string, value: FmValue, indent: number): string[] {
  const pad = ' '.repeat(indent);
  if (!present(value)) return [];
  if (typeof value === 'boolean' || typeof value === 'number') return [`${pad}${key}: ${String(value)}`];
  if (typeof value === 'string') return [`${pad}${key}: ${scalar(value)}`];
  if (value instanceof Literal) {
    // Read back the same as the block would be: with its final newline.
    if (!literalSafe(value.text)) return [`${pad}${key}: ${quoted(value.text + '\n')}`];
    const lines = value.text.split('\n');
    // A first line that starts with a space would be taken for deeper indentation.
    const first = lines.find((l) => l !== '') ?? '';
    const head = `${pad}${key}: |${first.startsWith(' ') ? '2' : ''}`;
    const inner = ' '.repeat(indent + 2);
    return [head, ...lines.map((l) => (l === '' ? '' : inner + l))];
  }
  if (Array.isArray(value)) {
    const items = value.filter(present);
    if (items.length === 0) return [`${pad}${key}: []`];
    return [`${pad}${key}:`, ...items.flatMap((item) => itemLines(item, indent))];
  }
  const fields = objectLines(value as FmObject, indent + 2);
  return fields.length ? [`${pad}${key}:`, ...fields] : [`${pad}${key}: {}`];
}

function objectLines(obj: FmObject, indent: number): string[] {
  return Object.entries(obj).flatMap(([k, v]) => entryLines(k, v, indent));
}

function itemLines(item: FmValue, indent: number): string[] {
  const pad = ' '.repeat(indent);
  if (isPlainObject(item)) {
    const lines = objectLines(item, indent + 2);
    if (lines.length === 0) return [`${pad}- {}`];
    lines[0] = `${pad}- ${lines[0]!.slice(indent + 2)}`;
    return lines;
  }
  if (typeof item === 'string') return [`${pad}- ${scalar(item)}`];
  if (typeof item === 'boolean' || typeof item === 'number') return [`${pad}- ${String(item)}`];
  if (item instanceof Literal) return [`${pad}- ${quoted(item.text)}`];
  return [`${pad}- []`];
}

/** The whole header: "---", one line per present field, "---", an empty line. */
export function frontMatter(fields: FmObject): string {
  return ['---', ...objectLines(fields, 0), '---', '', ''].join('\n');
}
