// Files coming into the editor: drops onto the editor or elsewhere on the
// page, pasted and picked images, a file handed to the app by path. Files
// above the store's cap are refused before a byte is read; a file goes to
// the bridge as it is, which sends its bytes without the page reading them.
import type { EditorView } from '@tiptap/pm/view';
import type { Node as PMNode } from '@tiptap/pm/model';
import * as cmd from '../../shell/commands';
import { errorText } from '../persist/schedule';
import type { EditorPort } from '../core/port';
import {
  READ_ONLY_DROP,
  attachmentAttrs,
  capRefusal,
  dragCarriesFiles,
  dropPlan,
  fileUrlsFromDrag,
  imageFileName,
  isImageFile,
  readStoredAttachment,
  type DropItem,
  type StoredAttachment,
} from './rules';

async function store(bytes: Uint8Array | Blob, filename: string, mime: string | null): Promise<StoredAttachment> {
  const dto = readStoredAttachment(await cmd.attachment_add_bytes(bytes, filename, mime));
  if (!dto) throw new Error('the store answered no attachment');
  return dto;
}

// For the slash menu's picks: the same store call, refused above the cap.
export async function guardedAddBytes(bytes: Uint8Array | Blob, filename: string, mimeType: string | null): Promise<StoredAttachment> {
  const refusal = capRefusal(bytes instanceof Blob ? bytes.size : bytes.byteLength);
  if (refusal) throw new Error(refusal);
  return store(bytes, filename, mimeType);
}

function nodeFor(view: EditorView, dto: StoredAttachment, kind: 'image' | 'file'): PMNode {
  return view.state.schema.nodes.attachment!.create(attachmentAttrs(dto, kind));
}

// Inserts at `pos` (clamped); answers the position right after it.
function insertAt(view: EditorView, pos: number, node: PMNode): number {
  const at = Math.max(0, Math.min(pos, view.state.doc.content.size));
  const tr = view.state.tr.insert(at, node);
  const next = tr.mapping.map(at, 1);
  view.dispatch(tr.scrollIntoView());
  return next;
}

function dropPos(view: EditorView, e: DragEvent): number {
  const at = view.posAtCoords({ left: e.clientX, top: e.clientY });
  return at ? at.pos : view.state.selection.from;
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : errorText(e);
}

export async function addItems(core: EditorPort, items: DropItem<File>[], start: number | null): Promise<void> {
  const pageId = core.currentPageId();
  let pos = start;
  for (const item of items) {
    try {
      const refusal = capRefusal(item.file.size);
      if (refusal) throw new Error(refusal);
      const dto = await store(item.file, item.name, item.file.type || null);
      const editor = core.getEditor();
      // The answer of a page no longer shown is dropped.
      if (!editor || editor.isDestroyed || core.currentPageId() !== pageId) return;
      const view = editor.view;
      pos = insertAt(view, pos ?? view.state.selection.from, nodeFor(view, dto, item.kind));
      view.focus();
    } catch (e) {
      console.warn('Failed to attach a dropped file:', e);
      core.notice(`couldn't attach ${item.name}: ${message(e)}`);
    }
  }
}

export async function addPaths(core: EditorPort, paths: string[], start: number | null): Promise<void> {
  const pageId = core.currentPageId();
  let pos = start;
  for (const path of paths) {
    try {
      const dto = readStoredAttachment(await cmd.attachment_add(path));
      if (!dto) throw new Error('the store answered no attachment');
      const editor = core.getEditor();
      if (!editor || editor.isDestroyed || core.currentPageId() !== pageId) return;
      const view = editor.view;
      const kind = isImageFile({ name: dto.filename, type: dto.mime_type }) ? 'image' : 'file';
      pos = insertAt(view, pos ?? view.state.selection.from, nodeFor(view, dto, kind));
      view.focus();
    } catch (e) {
      core.notice(`couldn't attach that file: ${message(e)}`);
    }
  }
}

export function handleEditorDrop(core: EditorPort, view: EditorView, e: DragEvent): boolean {
  const dt = e.dataTransfer;
  if (!dt) return false;
  const files = Array.from(dt.files ?? []);
  const readonly = core.isReadOnly();
  const plan = dropPlan(files, readonly);
  if (!plan) {
    const paths = fileUrlsFromDrag((t) => dt.getData(t));
    if (!paths.length) return false;
    e.preventDefault();
    if (readonly) {
      core.notice(READ_ONLY_DROP);
      return true;
    }
    void addPaths(core, paths, dropPos(view, e));
    return true;
  }
  e.preventDefault();
  if ('refusal' in plan) {
    core.notice(plan.refusal);
    return true;
  }
  void addItems(core, plan.items, dropPos(view, e));
  return true;
}

// A drop the editor did not take, elsewhere on the page: added at the end.
export function handleDocumentDrop(core: EditorPort, e: DragEvent): void {
  const dt = e.dataTransfer;
  const editor = core.getEditor();
  if (!dt || e.defaultPrevented || !editor || editor.isDestroyed || !dragCarriesFiles(Array.from(dt.types ?? []))) return;
  const files = Array.from(dt.files ?? []);
  const readonly = core.isReadOnly();
  const plan = dropPlan(files, readonly);
  const paths = plan ? [] : fileUrlsFromDrag((t) => dt.getData(t));
  if (!plan && !paths.length) return;
  e.preventDefault();
  if (readonly) return core.notice(READ_ONLY_DROP);
  if (plan && 'refusal' in plan) return core.notice(plan.refusal);
  const end = editor.state.doc.content.size;
  if (plan) void addItems(core, plan.items, end);
  else void addPaths(core, paths, end);
}

export async function attachFromPath(core: EditorPort, path: string): Promise<boolean> {
  if (core.isReadOnly()) {
    core.notice(READ_ONLY_DROP);
    return false;
  }
  try {
    const dto = readStoredAttachment(await cmd.attachment_add(path));
    if (!dto) throw new Error('the store answered no attachment');
    const editor = core.getEditor();
    if (!editor || editor.isDestroyed) return false;
    const kind = isImageFile({ name: dto.filename, type: dto.mime_type }) ? 'image' : 'file';
    insertAt(editor.view, editor.state.doc.content.size, nodeFor(editor.view, dto, kind));
    return true;
  } catch (e) {
    core.notice(`couldn't attach that file: ${message(e)}`);
    return false;
  }
}

export async function insertImageFile(core: EditorPort, file: File): Promise<void> {
  if (!isImageFile(file)) return;
  const refusal = capRefusal(file.size);
  if (refusal) {
    core.notice(`couldn't insert image: ${refusal}`);
    return;
  }
  try {
    const pageId = core.currentPageId();
    const dto = await store(file, imageFileName(file.name, file.type), file.type || null);
    const editor = core.getEditor();
    if (!editor || editor.isDestroyed || core.currentPageId() !== pageId) return;
    const view = editor.view;
    view.dispatch(view.state.tr.replaceSelectionWith(nodeFor(view, dto, 'image'), false).scrollIntoView());
    view.focus();
  } catch (e) {
    console.warn('Failed to insert image:', e);
  }
}
