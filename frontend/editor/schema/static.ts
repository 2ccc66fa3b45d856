// Stored documents rendered to HTML without an editor (reference previews,
// page and pin views), and the step that gives their images a loadable URL.
import { getHTMLFromFragment } from '@tiptap/core';
import { Fragment } from '@tiptap/pm/model';
import { editorSchema } from './extensions';
import { readStoredDoc } from './load';
import { attachment_local_src } from '../../shell/commands';
import { host } from '../../shell/host';
import { BLOB_HASH } from './nodes';

export const STATIC_CACHE_MAX = 200;

const cache = new Map<string, string>();

function remember(key: string, html: string): void {
  cache.delete(key);
  cache.set(key, html);
  while (cache.size > STATIC_CACHE_MAX) cache.delete(cache.keys().next().value!);
}

export interface StaticOptions {
  /** At most this many top-level nodes are drawn. */
  maxTopNodes?: number;
  cacheKey?: string;
}

function parse(doc: unknown): unknown {
  if (typeof doc !== 'string') return doc;
  try {
    return JSON.parse(doc);
  } catch {
    return undefined;
  }
}

/** HTML of a stored document; "" when it does not parse or is not a doc. */
export function renderStaticHtml(doc: unknown, opts: StaticOptions = {}): string {
  const key = opts.cacheKey !== undefined ? `${opts.cacheKey}\u0000${opts.maxTopNodes ?? ''}` : null;
  if (key !== null) {
    const hit = cache.get(key);
    if (hit !== undefined) return hit;
  }
  const value = parse(doc);
  if (typeof value !== 'object' || value === null || (value as { type?: unknown }).type !== 'doc') return '';
  const reading = readStoredDoc(value, null);
  const schema = editorSchema();
  let html: string;
  try {
    const node = schema.nodeFromJSON(reading.doc);
    let content = node.content;
    if (opts.maxTopNodes !== undefined && content.childCount > opts.maxTopNodes) {
      const kids = [];
      for (let i = 0; i < Math.max(0, opts.maxTopNodes); i++) kids.push(content.child(i));
      content = Fragment.from(kids);
    }
    html = getHTMLFromFragment(content, schema);
  } catch {
    html = '';
  }
  if (key !== null) remember(key, html);
  return html;
}

export function clearStaticCache(): void {
  cache.clear();
}

/** Blob hash -> loadable URL, or "none" when the bytes are not on this device (kept until reload). */
const blobUrls = new Map<string, Promise<string>>();

export type LocalSrc = (hash: string) => Promise<string | null>;
const defaultLocalSrc: LocalSrc = (hash) => attachment_local_src(hash);

async function lookUp(hash: string, localSrc: LocalSrc): Promise<string> {
  if (!BLOB_HASH.test(hash)) return 'none';
  try {
    const path = await localSrc(hash);
    const bridge = host();
    return path && bridge ? bridge.convertFileSrc(path) : 'none';
  } catch {
    return 'none';
  }
}

function blobUrl(hash: string, localSrc: LocalSrc): Promise<string> {
  let p = blobUrls.get(hash);
  if (!p) blobUrls.set(hash, (p = lookUp(hash, localSrc)));
  return p;
}

/** Gives each image waiting for its blob a URL, or marks it missing. Answers how many it filled. */
export async function fillBlobImages(root: ParentNode, localSrc: LocalSrc = defaultLocalSrc): Promise<number> {
  const imgs = [...root.querySelectorAll<HTMLImageElement>('img[data-blob-hash]:not([src]):not([data-blob-missing])')];
  let filled = 0;
  await Promise.all(
    imgs.map(async (img) => {
      const url = await blobUrl(img.dataset.blobHash ?? '', localSrc);
      if (url === 'none') img.dataset.blobMissing = 'true';
      else {
        img.src = url;
        filled++;
      }
    }),
  );
  return filled;
}

