// Pin operations of the editor core: making a pin from editor content and
// stamping its id into the source nodes, and the pin host operations the
// pin views use.
import * as cmd from '../../shell/commands';
import { pinHostRun, spliceNodeAtPinId, stampPin } from '../schema/pins';
import { TITLE_TYPES } from '../schema/names';
import type { NodeJSON } from '../schema/json';
import type { PinPort } from './port';

export interface ConfirmPinRequest {
  title: string;
  category: 'note' | 'board' | 'file';
  content: string;
  nodePositions?: number[] | null;
  onStamped?: (() => void) | null;
}

export async function confirmPin(core: PinPort, req: ConfirmPinRequest): Promise<unknown> {
  if (!req.content) return null;
  const pageId = core.currentPageId();
  if (!pageId) return null;
  try {
    // Read as loosely as before: the id is used only when it is a string.
    const pin: { id?: unknown } | null = await cmd.create_pin(core.lineageId(), pageId, req.category, req.content, req.title);
    let content = req.content;
    const editor = core.getEditor();
    const id = pin && typeof pin.id === 'string' ? pin.id : null;
    const positions = req.nodePositions ?? [];
    if (id && positions.length && editor && core.currentPageId() === pageId) {
      try {
        const changed = stampPin(editor, positions, id, req.title);
        if (changed && req.category !== 'note') {
          const hosts: NodeJSON[] = [];
          for (const pos of positions) {
            const node = editor.state.doc.nodeAt(pos);
            if (node && node.attrs.pinId === id) hosts.push(node.toJSON() as NodeJSON);
          }
          if (hosts.length) {
            content = JSON.stringify({ type: 'doc', content: hosts });
            await cmd.update_pin_content(id, content, req.title).catch(() => undefined);
          }
        }
      } catch (e) {
        console.warn('Failed to stamp pinId on source node:', e);
      }
    }
    core.addPinnedContent(content);
    try {
      req.onStamped?.();
    } catch (e) {
      console.warn('onStamped callback threw:', e);
    }
    await core.savePinned();
    core.onPinCreated();
    return pin;
  } catch (e) {
    console.warn('Failed to pin block:', e);
    return null;
  }
}

export function splice(core: PinPort, pinId: string, content: unknown): boolean {
  const editor = core.getEditor();
  if (!editor) return false;
  return spliceNodeAtPinId(editor, pinId, content as NodeJSON | NodeJSON[]);
}

export function setTitleAtPinId(core: PinPort, pinId: string, title: string): boolean {
  const editor = core.getEditor();
  if (!editor) return false;
  try {
    const first = pinHostRun(editor.state.doc, pinId)[0];
    if (!first || !TITLE_TYPES.has(first.node.type.name)) return false;
    editor.view.dispatch(editor.state.tr.setNodeAttribute(first.from, 'blockTitle', title.trim() || null));
    return true;
  } catch (e) {
    console.warn('setBlockTitleAtPinId failed:', e);
    return false;
  }
}

export function scrollToPinId(core: PinPort, pinId: string): boolean {
  const editor = core.getEditor();
  if (!editor) return false;
  const first = pinHostRun(editor.state.doc, pinId)[0];
  if (!first) return false;
  editor.commands.setTextSelection(Math.min(first.from + 1, editor.state.doc.content.size));
  const dom = editor.view.nodeDOM(first.from);
  if (dom instanceof HTMLElement) {
    dom.scrollIntoView({ block: 'center' });
    dom.style.transition = 'background-color 250ms';
    dom.style.backgroundColor = 'var(--warm-accent-soft)';
    setTimeout(() => {
      dom.style.backgroundColor = '';
      setTimeout(() => (dom.style.transition = ''), 300);
    }, 700);
  }
  return true;
}
