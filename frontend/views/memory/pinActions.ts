// What memory does to a pin: a row menu's actions (carry forward, status,
// move, copy link, unpin) and the pin dialog's save, written to the stored
// source page or else the record. A change shown first is put back when
// its command fails.
import {
  delete_pin, load_page_content_for_modal, save_page_content_with_pin_refresh,
  update_pin_auto_insert, update_pin_content, update_pin_scope, update_pin_status,
} from '../../shell/commands';
import { writeClipboard } from '../../editor/clipboard/write';
import type { NodeJSON } from '../../editor/schema/json';
import { NOTICE_EDIT, pinLink, titleOnRecord, type DialogSave, type MenuAction, type Pin } from '../pins/model';
import { noteEdit, writePin, type PinEdit, type WriteDeps } from '../pins/writePath';
import type { MemoryPin } from './filters';

export interface PinActionsHost {
  pins: MemoryPin[];
  dialog: { pin: MemoryPin; kind: 'artifact' | 'note' } | null;
  notice: string;
  alive(): boolean;
  rereadPins(): void;
  rereadCounts(): void;
}

// No page is open in memory: an edit goes to the stored source page, else the record.
const writeDeps: WriteDeps = {
  editorDoc: null,
  samePageSave: () => false,
  beforePageWrite: () => {},
  loadPage: async (id) => (await load_page_content_for_modal(id)) ?? '',
  savePage: (id, json) => save_page_content_with_pin_refresh(id, json),
  pageWritten: () => {},
  saveRecord: (id, content, title) => update_pin_content(id, content, title),
  log: (message, err) => console.warn(message, err ?? ''),
};
const asDoc = (n: NodeJSON): NodeJSON => (n.type === 'doc' ? n : { type: 'doc', content: [n] });

export class PinActions {
  constructor(private h: PinActionsHost) {}

  replace(id: string, change: Partial<MemoryPin>) {
    this.h.pins = this.h.pins.map((p) => (p.id === id ? { ...p, ...change } : p));
  }

  async run(pin: MemoryPin, a: MenuAction) {
    if (a.kind === 'carry') {
      const old = pin.auto_insert;
      this.replace(pin.id, { auto_insert: a.on });
      try {
        await update_pin_auto_insert(pin.id, a.on);
      } catch (e) {
        console.error('memory: could not change carry forward:', e);
        this.replace(pin.id, { auto_insert: old });
      }
    } else if (a.kind === 'status') {
      const old = pin.status;
      this.replace(pin.id, { status: a.to });
      try {
        await update_pin_status(pin.id, a.to);
      } catch (e) {
        console.error('memory: could not change the pin status:', e);
        this.replace(pin.id, { status: old });
      }
    } else if (a.kind === 'move') {
      try {
        await update_pin_scope(pin.id, a.to);
      } catch (e) {
        console.error('memory: could not move the pin:', e);
      }
      this.h.rereadCounts();
      this.h.rereadPins();
    } else if (a.kind === 'copy-link') {
      const link = pinLink(pin.id);
      if (!link || !(await writeClipboard(link))) console.error('memory: could not copy the pin link:', pin.id);
    } else if (a.kind === 'unpin') {
      await this.unpin(pin);
    }
  }

  // A pin whose delete failed is still stored: its row stays and says so.
  async unpin(pin: MemoryPin) {
    const h = this.h;
    try {
      await delete_pin(pin.id);
      h.pins = h.pins.filter((p) => p.id !== pin.id);
      if (h.dialog?.pin.id === pin.id) h.dialog = null;
      h.notice = '';
    } catch (e) {
      console.error('memory: could not unpin:', e);
      h.notice = 'that unpin did not go through. the pin is still here.';
    }
    h.rereadCounts();
  }

  async save(pin: MemoryPin, kind: 'artifact' | 'note', s: DialogSave) {
    const p = pin as Pin;
    let ok = false;
    try {
      if (kind === 'note') {
        if (s.contentChanged && s.text !== null) {
          const edit = noteEdit(p, s.text, s.title);
          const target = await writePin(p, edit, writeDeps);
          ok = target !== null;
          if (target === 'page' && s.titleChanged && edit.made) await update_pin_content(p.id, JSON.stringify(edit.made), s.title);
        } else if (s.titleChanged) {
          await update_pin_content(p.id, p.content, s.title);
          ok = true;
        }
      } else if (s.node) {
        const node = s.node;
        // the record keeps an artifact as a document holding the node
        const edit: PinEdit = { make: () => node, record: () => ({ content: JSON.stringify(asDoc(node)), title: s.title }) };
        const target = await writePin(p, edit, writeDeps);
        ok = target !== null;
        if (ok && target !== 'row' && s.titleChanged && titleOnRecord(p, null)) {
          await update_pin_content(p.id, s.contentChanged ? JSON.stringify(asDoc(node)) : p.content, s.title);
        }
      }
    } catch (e) {
      console.warn('memory: the pin edit did not save:', e);
      ok = false;
    }
    if (!this.h.alive()) return;
    this.h.notice = ok ? '' : NOTICE_EDIT;
    if (ok) this.h.rereadPins();
  }
}
