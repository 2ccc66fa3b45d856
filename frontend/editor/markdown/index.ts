// The journal's Markdown format: page files, trail files and the export's
// README, and the reader that turns Markdown back into a page document.
// The folder export and the clipboard use only what this file exports;
// loading it registers the clipboard's Markdown codec.
import { registerMarkdownCodec, type MarkdownCodec } from '../clipboard/markdown';
import { frontMatter, Literal, type FmObject, type FmValue } from './frontmatter';
import { escapeText, prepareDoc, renderDoc, type MarkdownForm, type WriteContext } from './writer';
import { readMarkdown } from './reader';

export type { MarkdownForm } from './writer';
export { exportImageName } from './writer';
export { readMarkdown } from './reader';

// Field names as the native export data carries them.
export interface MdPage {
  id: string;
  date: string;
  page_number: number;
  lineage_id?: string | null;
  what_matters_now?: string | null;
  content_json: unknown;
  created_at: string;
  updated_at: string;
}
export interface MdTrail {
  id: string;
  name: string;
  mode?: string | null;
  parent_id?: string | null;
  created_at?: string | null;
}
export interface MdPin {
  id: string;
  lineage_id?: string | null;
  source_page_id?: string;
  object_type?: string | null;
  title?: string | null;
  content?: unknown;
  position?: number | null;
  auto_insert?: boolean | number | null;
}

function context(form: MarkdownForm, depth: number | undefined, knownPins: ReadonlySet<string> = new Set()): WriteContext {
  // Without a file of its own, a text links images as a page one folder deep would.
  return { form, depth: form === 'page' ? Math.max(1, Math.floor(depth ?? 1) || 1) : 1, knownPins };
}

/** A document's body as Markdown (no front matter). */
export function docMarkdown(doc: unknown, form: MarkdownForm, depth?: number): string {
  return renderDoc(prepareDoc(doc, null), context(form, depth));
}

// A pin's content as a document, when it holds one (a JSON text of one included).
function contentDoc(content: unknown): unknown {
  let v = content;
  if (typeof v === 'string') {
    const t = v.trim();
    if (!t.startsWith('{') && !t.startsWith('[')) return null;
    try {
      v = JSON.parse(t);
    } catch {
      return null;
    }
  }
  const isNode = (n: unknown) => typeof n === 'object' && n !== null && typeof (n as { type?: unknown }).type === 'string';
  if (Array.isArray(v)) return v.some(isNode) ? v : null;
  return isNode(v) ? v : null;
}

/** A pin's content as the front matter holds it: Markdown for documents, the text itself otherwise. */
function pinContent(content: unknown): string {
  const doc = contentDoc(content);
  if (doc !== null) return docMarkdown(doc, 'plain').trimEnd();
  // A text that only looks like JSON ("[1, 2]") is still the user's text.
  return typeof content === 'string' ? content.trimEnd() : '';
}

function pinEntry(pin: MdPin): FmObject {
  const content = pinContent(pin.content);
  return {
    id: pin.id,
    object_type: typeof pin.object_type === 'string' && pin.object_type !== '' ? pin.object_type : 'notes',
    title: typeof pin.title === 'string' ? pin.title : null,
    auto_insert: pin.auto_insert === true || pin.auto_insert === 1,
    scope: typeof pin.lineage_id === 'string' && pin.lineage_id !== '' ? 'trail' : 'global',
    position: typeof pin.position === 'number' && Number.isFinite(pin.position) ? pin.position : 0,
    content: content === '' ? null : new Literal(content),
  };
}

function byPosition(a: MdPin, b: MdPin): number {
  return (a.position ?? 0) - (b.position ?? 0);
}

/**
 * A page file: front matter, then the body. `depth` is how many folders
 * below the export root the file lies (1 for a root trail's folder).
 */
export function pageMarkdown(
  page: MdPage,
  trail: MdTrail | null,
  displayPath: string | null,
  pins: MdPin[],
  form: MarkdownForm,
  depth?: number,
): string {
  const own = pins.filter((p) => p.source_page_id === undefined || p.source_page_id === page.id).sort(byPosition);
  const fields: FmObject = {
    quorvel: 1,
    format: 2,
    page_id: page.id,
    lineage_id: trail ? trail.id : null,
    lineage_path: trail ? (displayPath ?? trail.name) : null,
    date: page.date,
    page_number: page.page_number,
    focus: typeof page.what_matters_now === 'string' && page.what_matters_now !== '' ? page.what_matters_now : null,
    created_at: page.created_at,
    updated_at: page.updated_at,
    pins: own.length ? (own.map(pinEntry) as FmValue[]) : null,
  };
  const doc = prepareDoc(page.content_json, form === 'page' ? page.id : null);
  const ctx = context(form, depth, new Set(own.map((p) => p.id)));
  return frontMatter(fields) + renderDoc(doc, ctx);
}

/** The `_trail.md` of a trail's folder. */
export function trailMarkdown(trail: MdTrail, parent: MdTrail | null): string {
  const fields: FmObject = {
    quorvel: 1,
    kind: 'trail',
    lineage_id: trail.id,
    parent_id: parent?.id ?? trail.parent_id ?? null,
    mode: typeof trail.mode === 'string' && trail.mode !== '' ? trail.mode : 'discrete',
    name: trail.name,
    created_at: trail.created_at ?? null,
  };
  return frontMatter(fields) + '# ' + escapeText(trail.name ?? '', true, { heading: true }) + '\n';
}

/** The export's README.md, written last. */
export function readmeMarkdown(s: {
  exportedAt: string;
  pageCount: number;
  trailCount: number;
  imageCount: number | string;
  version?: string | null;
}): string {
  const fields: FmObject = {
    quorvel: 1,
    kind: 'export',
    exported_at: s.exportedAt,
    page_count: s.pageCount,
    trail_count: s.trailCount,
    image_count: s.imageCount,
    quorvel_version: typeof s.version === 'string' && s.version !== '' ? s.version : null,
  };
  const counted = (n: number, one: string) => `${n} ${n === 1 ? one : `${one}s`}`;
  const title = `# quorvel export — ${counted(s.pageCount, 'page')} across ${counted(s.trailCount, 'trail')} — ${s.exportedAt.slice(0, 10)}`;
  return frontMatter(fields) + title + '\n';
}

/** A trail's folder name before clashes are settled ("" when nothing is left). */
export function slugify(name: string): string {
  return String(name ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60);
}

const codec: MarkdownCodec = {
  writePage: (p) =>
    pageMarkdown(
      { id: p.id, date: p.date, page_number: p.page_number, content_json: p.content, created_at: '', updated_at: '' },
      null,
      null,
      [],
      p.blockLines,
    ),
  readPage: (text) => readMarkdown(text),
};
registerMarkdownCodec(codec);
