// What the pins panel does to a pin: status, carry forward, move, unpin,
// copy link, rename and the dialog's save. A change shown first is put
// back when its command fails; a title or an edit that did not save says
// so in the panel's notice.
import * as cmd from '../../shell/commands';
import { writeClipboard } from '../../editor/clipboard/write';
import type { NodeJSON } from '../../editor/schema/json';
import { failureText } from '../rail/trails';
import { NOTICE_EDIT, NOTICE_RENAME, pinLink, titleOnRecord, type DialogSave, type Pin, type PinSets } from './model';
import { nodeEdit, noteEdit, renameEdit, writePin, type PinEdit, type WriteDeps } from './writePath';

export interface PinEditsHost<D extends { pin: Pin }> {
  sets: PinSets;
  dialog: D | null;
  notice: string | null;
  readonly editorDoc: unknown;
  load(quiet: boolean): Promise<void>;
  onPinRemoved?(content: string): void;
  onSamePagePinSave?(pinId: string, node: NodeJSON): boolean;
  onBeforePageWrite?(pageId: string): Promise<void> | void;
  onPageWritten?(pageId: string): void;
}

// Every set with `f` applied to its list.
export function mapSets(sets: PinSets, f: (list: Pin[]) => Pin[]): PinSets {
  return { trail: f(sets.trail), global: f(sets.global), other: f(sets.other) };
}

export class PinEdits<D extends { pin: Pin }> {
  constructor(private h: PinEditsHost<D>) {}

  patch(id: string, change: Partial<Pin>) {
    const h = this.h;
    h.sets = mapSets(h.sets, (list) => list.map((p) => (p.id === id ? { ...p, ...change } : p)));
    const dialog = h.dialog;
    if (dialog && dialog.pin.id === id) h.dialog = { ...dialog, pin: { ...dialog.pin, ...change } };
  }

  private drop(id: string) {
    this.h.sets = mapSets(this.h.sets, (list) => list.filter((p) => p.id !== id));
  }

  async setStatus(pin: Pin, status: 'open' | 'closed') {
    const old = pin.status;
    this.patch(pin.id, { status });
    try {
      await cmd.update_pin_status(pin.id, status);
    } catch (e) {
      console.warn('pin status change failed:', failureText(e));
      this.patch(pin.id, { status: old });
    }
  }

  // Carry forward changes at once and goes back when the command fails.
  async setCarry(pin: Pin, on: boolean) {
    const old = pin.auto_insert;
    this.patch(pin.id, { auto_insert: on });
    try {
      await cmd.update_pin_auto_insert(pin.id, on);
    } catch (e) {
      console.warn('carry forward change failed:', failureText(e));
      this.patch(pin.id, { auto_insert: old });
    }
  }

  async move(pin: Pin, to: string | null) {
    try {
      await cmd.update_pin_scope(pin.id, to);
    } catch (e) {
      console.warn('pin move failed:', failureText(e));
    }
    await this.h.load(true);
  }

  async remove(pin: Pin) {
    try {
      await cmd.delete_pin(pin.id);
    } catch (e) {
      console.warn('unpin failed:', failureText(e));
      return;
    }
    this.drop(pin.id);
    this.h.onPinRemoved?.(pin.content);
  }

  async copyLink(pin: Pin) {
    const link = pinLink(pin.id);
    if (!link) return;
    try {
      if (!(await writeClipboard(link))) console.warn('copy pin link failed: the clipboard refused it');
    } catch (e) {
      console.warn('copy pin link failed:', failureText(e));
    }
  }

  private deps(): WriteDeps {
    const h = this.h;
    return {
      editorDoc: h.editorDoc,
      samePageSave: (id, node) => h.onSamePagePinSave?.(id, node) ?? false,
      beforePageWrite: (id) => h.onBeforePageWrite?.(id),
      loadPage: (id) => cmd.load_page_content_for_modal(id),
      savePage: (id, json) => cmd.save_page_content_with_pin_refresh(id, json),
      pageWritten: (id) => h.onPageWritten?.(id),
      saveRecord: (id, content, title) => cmd.update_pin_content(id, content, title),
      log: (m, e) => (e === undefined ? console.warn(m) : console.warn(m, failureText(e))),
    };
  }

  async rename(pin: Pin, title: string | null) {
    const old = pin.title;
    if (title === (old ?? null)) return;
    this.patch(pin.id, { title });
    let ok = false;
    if (titleOnRecord(pin, this.h.editorDoc)) {
      try {
        await cmd.update_pin_content(pin.id, pin.content, title);
        ok = true;
      } catch (e) {
        console.warn('pin rename failed:', failureText(e));
      }
    } else {
      ok = (await writePin(pin, renameEdit(pin, title), this.deps())) !== null;
    }
    if (ok) this.h.notice = null;
    else {
      this.patch(pin.id, { title: old });
      this.h.notice = NOTICE_RENAME;
    }
  }

  async save(pin: Pin, kind: 'artifact' | 'note', s: DialogSave) {
    let ok = false;
    try {
      if (kind === 'note') {
        if (s.contentChanged && s.text !== null) {
          const edit: PinEdit = noteEdit(pin, s.text, s.title);
          const target = await writePin(pin, edit, this.deps());
          ok = target !== null;
          if (target === 'page' && s.titleChanged && edit.made) {
            await cmd.update_pin_content(pin.id, JSON.stringify(edit.made), s.title);
          }
        } else if (s.titleChanged) {
          await cmd.update_pin_content(pin.id, pin.content, s.title);
          ok = true;
        }
      } else if (s.node) {
        const target = await writePin(pin, nodeEdit(s.node, s.title), this.deps());
        ok = target !== null;
        if (ok && target !== 'row' && s.titleChanged && titleOnRecord(pin, this.h.editorDoc)) {
          await cmd.update_pin_content(pin.id, s.contentChanged ? JSON.stringify(s.node) : pin.content, s.title);
        }
      }
    } catch (e) {
      console.warn('pin edit failed:', failureText(e));
    }
    if (ok) {
      this.h.notice = null;
      await this.h.load(true);
    } else {
      this.h.notice = NOTICE_EDIT;
    }
  }
}
