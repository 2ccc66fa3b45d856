// What the page view reaches through `onFrame` (or `bind:this`): the
// editor core's operations, with the frame's own scroll container.
import type { Editor } from '@tiptap/core';
import type { EditorCore as Core } from '../core/editorCore';
import * as days from '../blocks/dayMarkers';

export interface FrameApi {
  getScrollEl(): HTMLElement | null;
  getEditor(): Editor | null;
  getCore(): Core | null;
  reloadFromContent(json: unknown): ReturnType<Core['reloadFromContent']>;
  focusInput(): void;
  flushPendingSave(): Promise<void>;
  getWordCount(): number;
  appendNodesToDoc(nodes: unknown[]): number;
  attachFromPath(path: string): Promise<boolean>;
  getDayMarkers(): ReturnType<typeof days.getDayMarkers>;
  scrollToDate(date: string): boolean;
  stampDayMarker(date: string, text: string): boolean;
  hasDayMarker(date: string): boolean;
  invalidatePinContent(text: string): void;
  spliceNodeAtPinId(pinId: string, content: unknown): boolean;
  scrollToPinId(pinId: string): boolean;
  linkPendingPageRef(title: string, pageId: string): boolean;
}

export function frameApi(o: { core(): Core | null; editor(): Editor | null; scrollEl(): HTMLElement | undefined }): FrameApi {
  const core = o.core;
  const editor = o.editor;
  return {
    getScrollEl: () => o.scrollEl() ?? null,
    getEditor: () => core()?.getEditor() ?? null,
    getCore: () => core(),
    reloadFromContent: (json) => core()?.reloadFromContent(json),
    focusInput: () => core()?.focusInput(),
    flushPendingSave: () => core()?.flushPendingSave() ?? Promise.resolve(),
    getWordCount: () => core()?.getWordCount() ?? 0,
    appendNodesToDoc: (nodes) => core()?.appendNodesToDoc(nodes) ?? 0,
    attachFromPath: (path) => core()?.attachFromPath(path) ?? Promise.resolve(false),
    getDayMarkers: () => {
      const ed = editor();
      return ed ? days.getDayMarkers(ed) : [];
    },
    scrollToDate: (date) => {
      const ed = editor();
      return ed ? days.scrollToDate(ed, date) : false;
    },
    stampDayMarker: (date, text) => {
      const ed = editor();
      return ed ? days.stampDayMarker(ed, date, text) : false;
    },
    hasDayMarker: (date) => {
      const ed = editor();
      return ed ? days.hasDayMarker(ed, date) : false;
    },
    invalidatePinContent: (text) => core()?.invalidatePinContent(text),
    spliceNodeAtPinId: (pinId, content) => core()?.spliceNodeAtPinId(pinId, content) ?? false,
    scrollToPinId: (pinId) => core()?.scrollToPinId(pinId) ?? false,
    linkPendingPageRef: (title, pageId) => core()?.linkPendingPageRef(title, pageId) ?? false,
  };
}
