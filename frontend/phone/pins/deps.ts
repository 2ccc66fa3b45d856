// The real targets of a pin edit on the phone: the open page's editor (when
// the page screen hands one over), the stored source page and the record.
import type { NodeJSON } from '../../editor/schema/json';
import { load_page_content_for_modal, save_page_content_with_pin_refresh, update_pin_content } from '../../shell/commands';
import { parsedContent, pinHosts, type Pin } from '../../views/pins/model';
import type { WriteDeps } from '../../views/pins/writePath';
import type { SaveDeps } from './rules';

/** What the page screen offers a pin edit; null while no page is open. */
export interface OpenPage {
  pageId: string;
  doc(): unknown;
  samePageSave(pinId: string, node: NodeJSON): boolean;
  flushSave(): Promise<void>;
  // the stored document changed under the editor: load it again
  reload(): void;
  setBlockTitleAtPinId(pinId: string, title: string | null): boolean;
}

function withTitleOnHosts(node: unknown, pinId: string, title: string | null): unknown {
  if (Array.isArray(node)) return node.map((n) => withTitleOnHosts(n, pinId, title));
  if (!node || typeof node !== 'object') return node;
  const n = node as NodeJSON;
  if (n.type !== 'pinRef' && n.attrs?.pinId === pinId) return { ...n, attrs: { ...n.attrs, blockTitle: title } };
  return Array.isArray(n.content) ? { ...n, content: n.content.map((c) => withTitleOnHosts(c, pinId, title) as NodeJSON) } : n;
}

export function pinSaveDeps(
  page: OpenPage | null,
  hooks: Pick<SaveDeps, 'apply' | 'toast'>,
): SaveDeps {
  const editorDoc = page?.doc() ?? null;
  const write: WriteDeps = {
    editorDoc,
    samePageSave: (pinId, node) => page?.samePageSave(pinId, node) ?? false,
    beforePageWrite: async (pageId) => {
      if (page && page.pageId === pageId) await page.flushSave();
    },
    loadPage: (pageId) => load_page_content_for_modal(pageId),
    savePage: (pageId, json) => save_page_content_with_pin_refresh(pageId, json),
    pageWritten: (pageId) => {
      if (page && page.pageId === pageId) page.reload();
    },
    saveRecord: (pinId, content, title) => update_pin_content(pinId, content, title),
    log: (m, err) => console.warn(m, err ?? ''),
  };
  return {
    write,
    ...hooks,
    log: (m) => console.warn(m),
    async setHostTitle(pin: Pin, title: string | null): Promise<boolean> {
      if (page && pinHosts(editorDoc, pin.id).length > 0 && page.setBlockTitleAtPinId(pin.id, title)) return true;
      if (!pin.source_page_id) return false;
      let doc: unknown;
      try {
        doc = parsedContent(await load_page_content_for_modal(pin.source_page_id));
      } catch {
        console.warn("shell: could not read the pin's page to rename it on");
        return false;
      }
      if (!doc || pinHosts(doc, pin.id).length === 0) return false;
      try {
        await save_page_content_with_pin_refresh(pin.source_page_id, JSON.stringify(withTitleOnHosts(doc, pin.id, title)));
        if (page && page.pageId === pin.source_page_id) page.reload();
        return true;
      } catch {
        console.warn('shell: could not rename the pin on its page');
        return false;
      }
    },
  };
}
