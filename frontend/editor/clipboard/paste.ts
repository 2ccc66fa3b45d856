// Copy, cut and paste in the page editor. A paste follows the plan of
// rules.ts; every path that builds content from the clipboard goes through
// the same safe forms (ids and pins stripped, allowed links only, images only
// from this app's asset URLs, no local paths) and the size limit.
import type { EditorView } from '@tiptap/pm/view';
import { DOMParser as PMDOMParser, Fragment, Slice, type Node as PMNode } from '@tiptap/pm/model';
import { host } from '../../shell/host';
import { isImageFile } from '../files/rules';
import { insertImageFile } from '../files/add';
import { clearPinIdsInSlice } from '../schema/pins';
import type { NodeJSON } from '../schema/json';
import type { EditorPort } from '../core/port';
import { reducePastedHtml } from './allowList';
import { markdownCodec, markdownPasteNodes, selectionMarkdown } from './markdown';
import { MARKDOWN_FAILED, pastePlan, type PasteSummary } from './rules';
import { cleanPastedNode, cleanWrapperNode, parseWrapperJSON } from './wrapper';
import { isAssetUrl, writeClipboard } from './write';

// This run's last copy from the editor, with its plain text.
let lastCopy: { plain: string; slice: Slice } | null = null;

export function forgetLastCopy(): void {
  lastCopy = null;
}

let inDefault = false;

function clipboardFiles(dt: DataTransfer): File[] {
  const out: File[] = [];
  for (const f of Array.from(dt.files ?? [])) out.push(f);
  if (!out.length && dt.items) {
    for (const item of Array.from(dt.items)) {
      if (item.kind !== 'file') continue;
      const f = item.getAsFile();
      if (f) out.push(f);
    }
  }
  return out;
}

function desktopOs(): boolean {
  return typeof navigator === 'undefined' || !/android|iphone|ipad|ipod/i.test(navigator.userAgent);
}

function inert(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

export function handlePaste(core: EditorPort, view: EditorView, event: ClipboardEvent): boolean {
  // This runs before the editor's own editable check: a read-only view
  // leaves the paste to the browser, which edits nothing there.
  if (inDefault || !view.editable) return false;
  const dt = event.clipboardData;
  if (!dt) return false;
  const files = clipboardFiles(dt);
  const summary: PasteSummary = {
    types: Array.from(dt.types ?? []),
    files: files.map((f) => ({ name: f.name, type: f.type, size: f.size })),
    itemCount: dt.items ? dt.items.length : 0,
    plain: dt.getData('text/plain') ?? '',
    html: dt.getData('text/html') ?? '',
    markdown: dt.getData('text/markdown') ?? '',
    inShell: !!host(),
    desktopOs: desktopOs(),
    lastCopyPlain: lastCopy?.plain ?? null,
  };
  let triedMarkdown = false;
  let markdownTaken = false;
  for (const step of pastePlan(summary, isImageFile)) {
    switch (step.kind) {
      case 'refuse':
        core.notice(step.message);
        return true;
      case 'wrapper': {
        const node = readWrapper(view, summary.html);
        if (!node) break;
        const tr = view.state.tr.insert(view.state.selection.from, node);
        view.dispatch(tr.scrollIntoView().setMeta('paste', true).setMeta('uiEvent', 'paste'));
        return true;
      }
      case 'lastCopy':
        if (!lastCopy) break;
        insertSlice(view, lastCopy.slice);
        return true;
      case 'image':
        void insertImageFile(core, files[step.index]!);
        return true;
      case 'readImage':
        void pasteSystemImage(core);
        return true;
      case 'markdown': {
        triedMarkdown = true;
        const nodes = markdownPasteNodes(step.text);
        const built = nodes ? buildNodes(view, nodes) : [];
        if (built.length) {
          insertSlice(view, new Slice(Fragment.from(built), 0, 0));
          markdownTaken = true;
          return true;
        }
        break;
      }
      case 'markdownFailedNotice':
        if (triedMarkdown && !markdownTaken && markdownAvailable()) core.notice(MARKDOWN_FAILED);
        break;
      case 'html': {
        const reduced = reducePastedHtml(summary.html, { isAssetUrl: (s) => isAssetUrl(s) });
        if (!reduced) break;
        const body = inert(reduced).body;
        const slice = PMDOMParser.fromSchema(view.state.schema).parseSlice(body);
        if (!slice.content.size) break;
        insertSlice(view, slice);
        return true;
      }
      case 'default':
        return pastePlain(view, summary.plain, event);
      case 'plainText':
        return pastePlain(view, step.text, event);
    }
  }
  return pastePlain(view, summary.plain, event);
}

// Without the Markdown reader nothing was tried, so nothing failed.
const markdownAvailable = (): boolean => markdownCodec() !== null;

// Plain text through the editor's own paste (which links a URL pasted over
// a selection), never its HTML reading.
function pastePlain(view: EditorView, text: string, event: ClipboardEvent): boolean {
  if (!text) return true;
  inDefault = true;
  try {
    view.pasteText(text, event);
  } finally {
    inDefault = false;
  }
  return true;
}

function insertSlice(view: EditorView, slice: Slice): void {
  const clean = clearPinIdsInSlice(slice);
  view.dispatch(view.state.tr.replaceSelection(clean).scrollIntoView().setMeta('paste', true).setMeta('uiEvent', 'paste'));
}

function buildNodes(view: EditorView, nodes: NodeJSON[]): PMNode[] {
  const out: PMNode[] = [];
  for (const n of nodes) {
    const clean = cleanPastedNode(n, { isAssetUrl: (s) => isAssetUrl(s), schema: view.state.schema });
    if (!clean) continue;
    try {
      const node = view.state.schema.nodeFromJSON(clean);
      node.check();
      out.push(node);
    } catch {
      // a node the schema cannot hold is left out
    }
  }
  return out;
}

// The copied block in the HTML, cleaned and built; null when there is none
// or it does not build.
export function readWrapper(view: EditorView, html: string): PMNode | null {
  try {
    const el = inert(html).querySelector('[data-quorvel-block]');
    const json = parseWrapperJSON(el?.getAttribute('data-quorvel-block') ?? null);
    const clean = cleanWrapperNode(json, { isAssetUrl: (s) => isAssetUrl(s), schema: view.state.schema });
    if (!clean) return null;
    const node = view.state.schema.nodeFromJSON(clean);
    node.check();
    return node;
  } catch {
    return null;
  }
}

// The system clipboard's image (the webview's paste carries none).
async function pasteSystemImage(core: EditorPort): Promise<void> {
  const bridge = host();
  if (!bridge) return;
  const pageId = core.currentPageId();
  try {
    const img = await bridge.clipboard.readImage();
    if (!img || !img.width || !img.height) return;
    const blob = await rgbaToPng(img.rgba, img.width, img.height);
    // The image belongs to the page it was pasted on, not one opened meanwhile.
    if (!blob || core.currentPageId() !== pageId) return;
    await insertImageFile(core, new File([blob], 'pasted image.png', { type: 'image/png' }));
  } catch (e) {
    console.warn('Failed to insert image:', e);
  }
}

function rgbaToPng(rgba: Uint8Array, width: number, height: number): Promise<Blob | null> {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx || rgba.length < width * height * 4) return Promise.resolve(null);
  const data = new ImageData(Uint8ClampedArray.from(rgba.subarray(0, width * height * 4)), width, height);
  ctx.putImageData(data, 0, 0);
  return new Promise((resolve) => canvas.toBlob((b) => resolve(b), 'image/png'));
}

// ---- copy and cut ----

function leafText(node: PMNode): string {
  const spec = node.type.spec as { leafText?: (n: PMNode) => string };
  if (spec.leafText) return spec.leafText(node);
  return node.type.name === 'hardBreak' ? '\n' : '';
}

function fileNames(slice: Slice): string {
  const names: string[] = [];
  slice.content.descendants((n) => {
    const name = n.type.name === 'attachment' ? n.attrs.filename : null;
    if (typeof name === 'string' && name.trim()) names.push(name.trim());
  });
  return names.join('\n\n');
}

export function handleCopy(core: EditorPort, view: EditorView, event: Event, cut: boolean): boolean {
  const e = event as ClipboardEvent;
  const sel = view.state.selection;
  if (!e.clipboardData || sel.empty) return false;
  const slice = sel.content();
  // A copy with no text of its own (a lone image or file) goes by its file
  // names: with empty text its paste could not be told for this copy.
  const plain = view.state.doc.textBetween(sel.from, sel.to, '\n\n', leafText) || fileNames(slice);
  lastCopy = { plain, slice };
  const docJSON: NodeJSON = { type: 'doc', content: (slice.content.toJSON() as NodeJSON[] | null) ?? [] };
  const markdown = selectionMarkdown(docJSON);
  let html = '';
  try {
    html = view.serializeForClipboard(slice).dom.innerHTML;
  } catch {
    html = '';
  }
  if (markdown) e.clipboardData.setData('text/markdown', markdown);
  e.clipboardData.setData('text/plain', plain);
  if (html) e.clipboardData.setData('text/html', html);
  e.preventDefault();
  void writeClipboard(plain, html || null);
  if (cut && view.editable) view.dispatch(view.state.tr.deleteSelection().scrollIntoView().setMeta('uiEvent', 'cut'));
  void core;
  return true;
}
