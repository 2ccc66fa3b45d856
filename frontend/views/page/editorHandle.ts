// What the page view asks of the mounted editor, whichever holder it is.
import type { EditorCore } from '../../editor/core/editorCore';
import type { NodeJSON } from '../../editor/schema/json';
import { getDayMarkers, scrollToDate, stampDayMarker } from '../../editor/blocks/dayMarkers';

export interface PageEditor {
  appendNodesToDoc(nodes: unknown[]): number;
  attachFromPath(path: string): Promise<boolean>;
  scrollToPinId(pinId: string): boolean;
  stampDayMarker(date: string, text: string): boolean;
  reloadFromContent(json: unknown): string | undefined;
  flushPendingSave(): Promise<void>;
  forgetPage(pageId: string): void;
  focusInput(): void;
  // Settles once the editor holds the page it was last given.
  whenReady(): Promise<void>;
  getDayMarkers(): { date: string; whatMatters: string; pos: number }[];
  scrollToDate(date: string): boolean;
  linkPendingPageRef(name: string, pageId: string): boolean;
  invalidatePinContent(pinId: string): void;
  spliceNodeAtPinId(pinId: string, node: unknown): boolean;
  getScrollEl(): HTMLElement | null;
  root(): HTMLElement | null;
  // The shown document as JSON, read now; null without an editor.
  doc(): NodeJSON | null;
}

// `scrollEl` names the holder's own scroll container when it has one.
export function coreHandle(core: EditorCore, scrollEl: () => HTMLElement | null = () => core.getElement()): PageEditor {
  return {
    appendNodesToDoc: (nodes) => core.appendNodesToDoc(nodes),
    attachFromPath: (path) => core.attachFromPath(path),
    scrollToPinId: (id) => core.scrollToPinId(id),
    stampDayMarker: (date, text) => {
      const ed = core.getEditor();
      return !!ed && !ed.isDestroyed && stampDayMarker(ed, date, text);
    },
    reloadFromContent: (json) => core.reloadFromContent(json),
    flushPendingSave: () => core.flushPendingSave(),
    forgetPage: (id) => core.forgetPage(id),
    focusInput: () => core.focusInput(),
    whenReady: () => core.ready(),
    getDayMarkers: () => {
      const ed = core.getEditor();
      if (!ed || ed.isDestroyed) return [];
      return getDayMarkers(ed)
        .filter((m) => m.date)
        .map((m) => ({ date: m.date!, whatMatters: m.whatMatters, pos: m.pos }));
    },
    scrollToDate: (date) => {
      const ed = core.getEditor();
      return !!ed && !ed.isDestroyed && scrollToDate(ed, date);
    },
    linkPendingPageRef: (name, id) => core.linkPendingPageRef(name, id),
    invalidatePinContent: (id) => core.invalidatePinContent(id),
    spliceNodeAtPinId: (id, node) => core.spliceNodeAtPinId(id, node),
    getScrollEl: () => scrollEl() ?? core.getElement(),
    root: () => core.getElement(),
    doc: () => {
      const ed = core.getEditor();
      return ed && !ed.isDestroyed ? (ed.getJSON() as NodeJSON) : null;
    },
  };
}
