// Pure rules of the reference preview: the snippet, the header path, the
// pin content as a document and where the preview goes.
import { isObject, type NodeJSON } from '../schema/json';
import { trailPath, type LabelTrail } from '../blocks/kinds';

export const SNIPPET_MAX = 180;
export const PREVIEW_GAP = 6;
export const PREVIEW_MARGIN = 8;

/**
 * The document's text depth first, day markers and pinned hosts left out,
 * until 180 characters are used (the last text cut), whitespace collapsed.
 */
export function previewSnippet(doc: unknown): string {
  const parts: string[] = [];
  let used = 0;
  const stack: unknown[] = [doc];
  while (stack.length && used < SNIPPET_MAX) {
    const n = stack.pop();
    if (Array.isArray(n)) {
      for (let i = n.length - 1; i >= 0; i--) stack.push(n[i]);
      continue;
    }
    if (!isObject(n)) continue;
    if (n.type === 'dayMarker') continue;
    const attrs = n.attrs;
    if (isObject(attrs) && attrs.pinId !== undefined && attrs.pinId !== null && attrs.pinId !== '') continue;
    if (typeof n.text === 'string') {
      const room = SNIPPET_MAX - used;
      const kept = n.text.length > room ? n.text.slice(0, room) : n.text;
      parts.push(kept);
      used += kept.length;
      continue;
    }
    if (Array.isArray(n.content)) stack.push(n.content);
  }
  return parts.join(' ').replace(/\s+/g, ' ').trim();
}

/** The full trail path of a page, root first, joined with " › "; "" without a listed trail. */
export function previewPath(trailId: string | null | undefined, trails: readonly LabelTrail[]): string {
  return trailPath(trailId, trails).join(' › ');
}

export function previewHeader(path: string, date: string): string {
  return `${path || '(untrailed)'} · ${date}`;
}

/** A stored page document or pin content (a node, a list of nodes or a doc) as a doc, or null. */
export function asDoc(content: unknown): NodeJSON | null {
  let v = content;
  if (typeof v === 'string') {
    if (v.trim() === '') return null;
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  if (Array.isArray(v)) return { type: 'doc', content: v.filter(isObject) as unknown as NodeJSON[] };
  if (!isObject(v) || typeof v.type !== 'string') return null;
  if (v.type === 'doc') return v as unknown as NodeJSON;
  return { type: 'doc', content: [v as unknown as NodeJSON] };
}

export interface Rect {
  top: number;
  bottom: number;
  left: number;
}

/** 6 px below the reference, else above it when that leaves 8 px, else as low as fits; 8 px from the sides. */
export function placePreview(ref: Rect, size: { width: number; height: number }, viewport: { width: number; height: number }): { top: number; left: number } {
  let top = ref.bottom + PREVIEW_GAP;
  if (top + size.height > viewport.height - PREVIEW_MARGIN) {
    const above = ref.top - PREVIEW_GAP - size.height;
    top = above >= PREVIEW_MARGIN ? above : Math.max(PREVIEW_MARGIN, viewport.height - PREVIEW_MARGIN - size.height);
  }
  let left = Math.min(ref.left, viewport.width - PREVIEW_MARGIN - size.width);
  left = Math.max(PREVIEW_MARGIN, left);
  return { top, left };
}
