// The page's side of the sheets' context: the open page's facts, its
// editor, pinning, the layout's sheet slot, the toast and page opening.
import type { PhoneSheetContext, SheetBlock } from './sheets/context';
import type { Pin } from '../../views/pins/model';
import { bundlePage, type PageState } from './state.svelte';
import { isEmpty } from './editorOps';
import { pin, proposalFor } from './pinning';

export interface SheetHooks {
  openSheet(tag: string): void;
  closeSheet(tag: string): void;
  toast(text: string): void;
  pushTrailScreen(trailId: string): void;
  pinChanged(id: string, pin: Pin | null): void;
}

export function sheetContext(page: PageState, hooks: SheetHooks): PhoneSheetContext {
  return {
    page: () => {
      const p = page.page;
      if (!p) return null;
      return {
        id: p.id,
        date: p.date,
        trailId: p.lineage_id,
        trailName: page.trail?.name ?? null,
        continuous: page.continuous,
        writable: page.writable,
      };
    },
    core: () => page.core,
    isEmpty: () => isEmpty(page.core?.getEditor() ?? null),
    unpinnedIds: () => page.unpinned,
    canPinBlock: (block: SheetBlock) => proposalFor(page.core?.getEditor(), 'block', block.pos, page.unpinned) !== null,
    pinBlock: (block: SheetBlock) => pin('block', block.pos, pinDeps(page, hooks)),
    openSheet: (tag, request) => {
      page.sheetTag = tag;
      page.sheetRequest = request ?? null;
      hooks.openSheet(tag);
    },
    closeSheet: (tag) => hooks.closeSheet(tag),
    toast: (text) => hooks.toast(text),
    openPage: async (bundle) => {
      const rec = bundlePage(bundle);
      if (rec) await page.open(rec);
    },
    pushTrailScreen: (id) => hooks.pushTrailScreen(id),
    pinChanged: (id, p) => {
      if (p === null) page.markUnpinned(id);
      hooks.pinChanged(id, p);
      void page.countPins();
    },
    log: (text) => console.warn(text),
  };
}

export function pinDeps(page: PageState, hooks: Pick<SheetHooks, 'toast'>) {
  return {
    core: page.core,
    unpinned: page.unpinned,
    toast: (t: string) => hooks.toast(t),
    made: () => page.pinMade(),
  };
}
