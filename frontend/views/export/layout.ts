// The trail-folder export's layout: from the one data answer to every file
// the export writes (README aside), the images and file attachments its
// pages show and the number of pages written. Pure, so the folder driver and
// the archive driver build the same tree.
import {
  exportImageName,
  pageMarkdown,
  trailMarkdown,
  type MdPage,
  type MdPin,
  type MdTrail,
} from '../../editor/markdown';
import { escapeText } from '../../editor/markdown/writer';
import { exportFileName, fileLink, folderSlug, isWindowsDevice } from './names';

// Field names as the native answer carries them.
export interface ExportLineage extends MdTrail {
  mode?: string | null;
  parent_id?: string | null;
  created_at?: string | null;
}
export interface ExportPage extends MdPage {
  content_json: unknown;
}
export interface ExportPin extends MdPin {
  source_page_id?: string;
}
export interface ExportData {
  lineages: ExportLineage[];
  pages: ExportPage[];
  pins: ExportPin[];
  skipped_orphan_pin_count: number;
}

export type ImageSource = { kind: 'path'; path: string } | { kind: 'blob'; blobHash: string };

export interface LayoutFile {
  path: string;
  text: string;
  // Pages written so far, on the files after which the export reports progress.
  progress?: number;
}

export interface FolderLayout {
  files: LayoutFile[];
  // Export image name → where its bytes come from, in the order first seen.
  images: Map<string, ImageSource>;
  // The same for file attachments, copied into FILES.
  attachments: Map<string, ImageSource>;
  pageCount: number;
}

export const UNTRAILED = 'untrailed';
export const IMAGES = 'images';
export const FILES = 'files';
const ROOT_RESERVED = [UNTRAILED, IMAGES, FILES];

const idPrefix = (id: string) => id.slice(0, 6);

// Folder names of one sibling group, in list order. Clashes (among the
// siblings and the reserved names, ignoring case) and names Windows keeps for
// devices take the id prefix; a name still taken gets the first free "-N".
export function siblingNames(siblings: readonly ExportLineage[], reserved: readonly string[]): string[] {
  const bases = siblings.map((t) => folderSlug(t.name ?? '') || idPrefix(t.id));
  const seen = new Map<string, number>();
  for (const b of [...bases, ...reserved]) seen.set(b.toLowerCase(), (seen.get(b.toLowerCase()) ?? 0) + 1);
  const taken = new Set(reserved.map((r) => r.toLowerCase()));
  return siblings.map((t, i) => {
    const base = bases[i]!;
    let name = (seen.get(base.toLowerCase()) ?? 0) > 1 || isWindowsDevice(base) ? `${base}__${idPrefix(t.id)}` : base;
    if (taken.has(name.toLowerCase())) {
      let n = 2;
      while (taken.has(`${name}-${n}`.toLowerCase())) n++;
      name = `${name}-${n}`;
    }
    taken.add(name.toLowerCase());
    return name;
  });
}

interface Placed {
  trail: ExportLineage;
  parent: ExportLineage | null;
  folder: string;
  displayPath: string;
}

// Folders level by level from the root trails down. A trail whose parent is
// not in the list (or that sits on a cycle) is never reached and has none.
function placeTrails(lineages: readonly ExportLineage[]): Map<string, Placed> {
  const byId = new Map<string, ExportLineage>();
  for (const t of lineages) if (!byId.has(t.id)) byId.set(t.id, t);
  const children = new Map<string | null, ExportLineage[]>();
  for (const t of byId.values()) {
    const key = t.parent_id ?? null;
    const group = children.get(key);
    if (group) group.push(t);
    else children.set(key, [t]);
  }
  const placed = new Map<string, Placed>();
  let level: (Placed | null)[] = [null];
  while (level.length > 0) {
    const next: Placed[] = [];
    for (const parent of level) {
      const group = (children.get(parent ? parent.trail.id : null) ?? []).filter((t) => !placed.has(t.id));
      const names = siblingNames(group, parent ? [] : ROOT_RESERVED);
      group.forEach((trail, i) => {
        const p: Placed = {
          trail,
          parent: parent?.trail ?? null,
          folder: parent ? `${parent.folder}/${names[i]}` : names[i]!,
          displayPath: parent ? `${parent.displayPath} › ${trail.name}` : trail.name,
        };
        placed.set(trail.id, p);
        next.push(p);
      });
    }
    level = next;
  }
  return placed;
}

const byDateThenNumber = (a: ExportPage, b: ExportPage) =>
  a.date < b.date ? -1 : a.date > b.date ? 1 : (a.page_number ?? 0) - (b.page_number ?? 0);

// "2024-05-01.md", then "2024-05-01 (2).md" for the next page of that date.
function datedNames(pages: readonly ExportPage[]): string[] {
  const perDate = new Map<string, number>();
  return pages.map((p) => {
    const n = (perDate.get(p.date) ?? 0) + 1;
    perDate.set(p.date, n);
    return n === 1 ? `${p.date}.md` : `${p.date} (${n}).md`;
  });
}

// The page a continuous trail shows: the one created first, as the native
// side picks it; ties keep the list order.
function canonicalPage(pages: readonly ExportPage[]): ExportPage | null {
  let best: ExportPage | null = null;
  for (const p of pages) if (!best || String(p.created_at) < String(best.created_at)) best = p;
  return best;
}

// The stored document as a node tree, or null when it is none.
function storedNode(content: unknown): unknown {
  if (typeof content !== 'string') return content;
  try {
    return JSON.parse(content);
  } catch {
    return null;
  }
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

// Adds every image a document shows, at any depth; the first source of a
// name stays.
export function collectImages(content: unknown, into: Map<string, ImageSource>): void {
  const stack: unknown[] = [storedNode(content)];
  while (stack.length > 0) {
    const node = stack.pop();
    if (!isRecord(node)) continue;
    const attrs = isRecord(node.attrs) ? node.attrs : {};
    if (node.type === 'localImage' && nonEmpty(attrs.localPath)) {
      // Named as the writer links it: the last non-empty path segment.
      const name = attrs.localPath.split(/[/\\]/).filter((part) => part !== '').pop() ?? '';
      if (name && !into.has(name)) into.set(name, { kind: 'path', path: attrs.localPath });
    } else if (node.type === 'attachment' && attrs.kind === 'image' && nonEmpty(attrs.blob_hash)) {
      const name = exportImageName(attrs.blob_hash, typeof attrs.filename === 'string' ? attrs.filename : null);
      if (!into.has(name)) into.set(name, { kind: 'blob', blobHash: attrs.blob_hash });
    }
    // Depth first, children in document order.
    if (Array.isArray(node.content)) for (let i = node.content.length - 1; i >= 0; i--) stack.push(node.content[i]);
  }
}

const isBlobHash = (v: unknown): v is string => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);
const isFileAttachment = (node: Record<string, unknown>): boolean =>
  node.type === 'attachment' && isRecord(node.attrs) && node.attrs.kind !== 'image' && isBlobHash(node.attrs.blob_hash);
const attachmentName = (attrs: Record<string, unknown>) =>
  exportFileName(attrs.blob_hash as string, typeof attrs.filename === 'string' ? attrs.filename : null);

// Adds every file attachment a document holds, at any depth; the first
// source of a name stays. Only a real blob hash names a file.
export function collectFiles(content: unknown, into: Map<string, ImageSource>): void {
  const stack: unknown[] = [storedNode(content)];
  while (stack.length > 0) {
    const node = stack.pop();
    if (!isRecord(node)) continue;
    if (isFileAttachment(node)) {
      const attrs = node.attrs as Record<string, unknown>;
      const name = attachmentName(attrs);
      if (!into.has(name)) into.set(name, { kind: 'blob', blobHash: attrs.blob_hash as string });
    }
    if (Array.isArray(node.content)) for (let i = node.content.length - 1; i >= 0; i--) stack.push(node.content[i]);
  }
}

const INLINE_PARENTS = new Set(['paragraph', 'heading']);

/**
 * A page file whose file attachments link to their copies in files/, by a
 * path relative to the page (those `linked` refuses are only named). The Markdown writer leaves file attachments
 * out, so each is handed to it as a placeholder word that neither the page
 * nor `alsoWritten` (what else goes into the file) holds, which the link
 * then replaces.
 */
export function pageWithFileLinks(
  content: unknown,
  depth: number,
  write: (content: unknown) => string,
  alsoWritten: unknown = null,
  linked: (name: string) => boolean = () => true,
): string {
  const root = storedNode(content);
  const stored = JSON.stringify([root ?? null, alsoWritten]);
  let n = 0;
  while (stored.includes(`qvfilelink${n}x`)) n++;
  const tag = `qvfilelink${n}x`;
  const links: string[] = [];
  const rewrite = (node: unknown, parentType: unknown): unknown => {
    if (!isRecord(node)) return node;
    if (isFileAttachment(node)) {
      const attrs = node.attrs as Record<string, unknown>;
      const label = typeof attrs.filename === 'string' && attrs.filename.trim() !== '' ? attrs.filename : 'file';
      const text = escapeText(label.replace(/\s+/g, ' ').trim(), false).replace(/\|/g, '\\|');
      const placeholder = { type: 'text', text: `${tag}${links.length}y` };
      const name = attachmentName(attrs);
      // A file the folder does not hold is named, not linked.
      links.push(linked(name) ? `[${text}](${fileLink(name, depth)})` : text);
      return INLINE_PARENTS.has(String(parentType)) ? placeholder : { type: 'paragraph', content: [placeholder] };
    }
    if (!Array.isArray(node.content)) return node;
    return { ...node, content: node.content.map((c) => rewrite(c, node.type)) };
  };
  const rewritten = rewrite(root, null);
  const text = write(links.length > 0 ? rewritten : content);
  return links.length === 0 ? text : text.replace(new RegExp(`${tag}(\\d+)y`, 'g'), (_, i: string) => links[Number(i)]!);
}

// `linked` says which file attachments the folder holds, by export name;
// the others are named in their pages but not linked.
export function folderLayout(data: ExportData, linked: (name: string) => boolean = () => true): FolderLayout {
  const placed = placeTrails(data.lineages);
  const pinsByPage = new Map<string, ExportPin[]>();
  for (const pin of data.pins) {
    if (!pin.source_page_id) continue;
    const list = pinsByPage.get(pin.source_page_id);
    if (list) list.push(pin);
    else pinsByPage.set(pin.source_page_id, [pin]);
  }
  for (const list of pinsByPage.values()) list.sort((a, b) => (a.position ?? 0) - (b.position ?? 0));

  const pagesByTrail = new Map<string | null, ExportPage[]>();
  for (const page of data.pages) {
    const key = page.lineage_id || null;
    const list = pagesByTrail.get(key);
    if (list) list.push(page);
    else pagesByTrail.set(key, [page]);
  }
  for (const list of pagesByTrail.values()) list.sort(byDateThenNumber);

  const files: LayoutFile[] = [];
  const images = new Map<string, ImageSource>();
  const attachments = new Map<string, ImageSource>();
  let pageCount = 0;
  const writePage = (page: ExportPage, path: string, at: Placed | null) => {
    const depth = path.split('/').length - 1;
    const pins = pinsByPage.get(page.id) ?? [];
    const text = pageWithFileLinks(
      page.content_json,
      depth,
      (content_json) => pageMarkdown({ ...page, content_json }, at?.trail ?? null, at?.displayPath ?? null, pins, 'page', depth),
      [page, pins, at?.displayPath ?? null],
      linked,
    );
    collectImages(page.content_json, images);
    collectFiles(page.content_json, attachments);
    pageCount++;
    files.push({ path, text });
  };

  const seen = new Set<string>();
  for (const trail of data.lineages) {
    const at = placed.get(trail.id);
    if (!at || seen.has(trail.id)) continue;
    seen.add(trail.id);
    files.push({ path: `${at.folder}/_trail.md`, text: trailMarkdown(trail, at.parent) });
    let pages = pagesByTrail.get(trail.id) ?? [];
    if (trail.mode === 'continuous') {
      // Pages moved in from elsewhere stay beside the canonical one, so none is lost.
      const canonical = canonicalPage(pages);
      if (canonical) writePage(canonical, `${at.folder}/_doc.md`, at);
      pages = pages.filter((p) => p !== canonical);
    }
    datedNames(pages).forEach((name, i) => writePage(pages[i]!, `${at.folder}/${name}`, at));
    files[files.length - 1]!.progress = pageCount;
  }

  const untrailed = pagesByTrail.get(null) ?? [];
  datedNames(untrailed).forEach((name, i) => {
    writePage(untrailed[i]!, `${UNTRAILED}/${name}`, null);
    files[files.length - 1]!.progress = pageCount;
  });

  return { files, images, attachments, pageCount };
}
