// The one holder of a page's rich-text editor: loads the stored document,
// saves a second after the last change (and when the page is left, hidden
// or unmounted), binds the page's CRDT document where one is wanted, takes
// pulled content, and offers the operations the chrome and the views use.
// Saves go through the front end's one save queue, which keeps what could
// not be saved and tries again.
import { Editor, type AnyExtension } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { TextSelection, type Transaction } from '@tiptap/pm/state';
import type * as Y from 'yjs';
import * as cmd from '../../shell/commands';
import { journal } from '../../shell/journal/store.svelte';
import { registerFlush } from '../../shell/flush';
import { editorExtensions, editorSchema, loadDoc, type NodeViews, type ChartOpenRequest } from '../schema/extensions';
import { readStoredDoc, type DocReading } from '../schema/load';
import { META } from '../schema/names';
import { storedDocText, type NodeJSON } from '../schema/json';
import { saveQueue, type SaveJob, type SaveOrigin, type SaveOutcome, type SaveQueue } from '../persist/queue';
import { toBytes } from '../persist/bytes';
import type * as Crdt from './crdt';
import { fromCrdt } from '../schema/ysync';
import { sortedJSON } from './sortedJson';
import { yjsEnabled } from './yjsSetting';
import { SnapshotStore, takeSnapshot } from './snapshot';
import { handlePaste, handleCopy } from '../clipboard/paste';
import '../markdown'; // registers the clipboard's Markdown codec
import { handleEditorDrop, handleDocumentDrop, attachFromPath, insertImageFile, guardedAddBytes } from '../files/add';
import { attachmentView, localImageView } from '../files/views';
import * as pins from './pinOps';
import { typeAtLinkEnd } from './linkEnd';
import { WordCounter } from './words';

export const DEFAULT_PLACEHOLDER = 'write one thought, then return';
export const AUTOSAVE_MS = 1000;
// A transaction that brings a stored CRDT state to the stored document.
export const REALIGN_META = 'quorvelRealign';

export interface EditorCoreProps {
  pageId: string;
  initialContent?: string | object | null;
  initialYjsState?: Uint8Array | readonly number[] | null;
  readonly?: boolean;
  placeholder?: string;
  trailMode?: 'continuous' | 'discrete' | null;
  isTrailMode?: boolean;
  trailLineageId?: string | null;
  lineageId?: string | null;
  currentLineageId?: string | null;
  currentLineageName?: string;
  floatingChrome?: boolean;
  views?: NodeViews;
  mentionCommand?: AnyExtension | null;
  findReplace?: AnyExtension | null;
  onWordCount?: (n: number) => void;
  onDocChange?: (json: NodeJSON) => void;
  onPinCreated?: () => void;
  onCreateSubtrail?: () => void;
  onMentionNavigate?: (pageId: string) => void;
  onPinRefNavigate?: (pinId: string) => void;
  onEditor?: (editor: Editor | null) => void;
  onUpdate?: () => void;
  onSelectionUpdate?: () => void;
  onFocus?: () => void;
  onBlur?: () => void;
  onTransaction?: () => void;
  onChartOpen?: (request: ChartOpenRequest, editor: Editor) => void;
  onNotice?: (message: string) => void;
}

// What a page was opened with; every save of it is made from this, never
// from the properties current when the save runs.
interface PageContext {
  pageId: string;
  trail: boolean;
  trailId: string | null;
  crdt: boolean;
  neverSave: boolean;
}

export type ReloadAnswer = 'same' | 'deferred' | 'apply';


export class EditorCore {
  editor: Editor | null = null;
  readonly snapshot = new SnapshotStore();
  private props: EditorCoreProps;
  private ctx: PageContext | null = null;
  private ydoc: Y.Doc | null = null;
  // The CRDT module, loaded with the first bound page.
  private crdt: typeof Crdt | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastStored: string | null = null;
  private carets = new Map<string, number>();
  private forgotten: string | null = null;
  private pinned = new Set<string>();
  private lineageSeen = false;
  private lineageAsked: string | null | undefined = undefined;
  private destroyed = false;
  private queue: SaveQueue;
  private cleanups: (() => void)[] = [];
  private building: Promise<void> = Promise.resolve();
  private query: { kind: 'slash' | 'mention'; text: string } | null = null;
  private words = new WordCounter();

  constructor(
    private element: HTMLElement,
    props: EditorCoreProps,
    queue: SaveQueue = saveQueue(),
  ) {
    this.props = { ...props };
    this.queue = queue;
    this.listen();
    this.building = this.open(props, null);
    this.watchLineage();
  }

  // Settles once the editor for the current page exists.
  ready(): Promise<void> {
    return this.building;
  }

  // ---- properties ----

  update(next: EditorCoreProps): void {
    const prev = this.props;
    this.props = { ...next };
    if (next.pageId !== prev.pageId) {
      this.building = this.building.then(() => this.switchPage(next));
    } else if (!!next.readonly !== !!prev.readonly && this.editor) {
      this.editor.setEditable(!next.readonly && !this.ctx?.neverSave);
    }
    if (next.lineageId !== prev.lineageId) this.watchLineage();
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    for (const c of this.cleanups.splice(0)) c();
    this.props.onEditor?.(null);
    if (this.timer !== null) {
      this.cancelTimer();
      void this.save({ preserveCursor: false, origin: 'unmount' });
    }
    this.tearDown();
  }

  // ---- saving ----

  // Saves now when the document changed since it was last stored.
  flushSave(opts: { preserveCursor?: boolean } = {}): Promise<SaveOutcome | null> {
    return this.save({ preserveCursor: opts.preserveCursor ?? true, origin: 'flush' });
  }

  // Saves now only when a save is pending; waits for it.
  async flushPendingSave(): Promise<void> {
    if (this.timer === null) return;
    await this.save({ preserveCursor: true, origin: 'flush' });
  }

  forgetPage(pageId: string): void {
    this.forgotten = pageId;
    if (this.ctx?.pageId === pageId) this.cancelTimer();
  }

  hasPendingTimer(): boolean {
    return this.timer !== null;
  }

  private save(o: { preserveCursor: boolean; origin: SaveOrigin }): Promise<SaveOutcome | null> {
    const editor = this.editor;
    const ctx = this.ctx;
    if (!editor || editor.isDestroyed || !ctx) return Promise.resolve(null);
    this.cancelTimer();
    if (ctx.neverSave || this.forgotten === ctx.pageId) return Promise.resolve(null);
    this.tidyHeadings(o.preserveCursor);
    const json = storedDocText(editor.getJSON() as NodeJSON);
    if (json === this.lastStored) return Promise.resolve(null);
    this.lastStored = null;
    const job = this.jobFor(ctx, json, o.origin);
    return this.queue.enqueue(job).then((outcome) => {
      if (outcome.ok && this.ctx === ctx && this.editor && !this.editor.isDestroyed) {
        // Typed since? Then the next autosave sends the newer text.
        this.lastStored = json;
      }
      return outcome;
    });
  }

  private jobFor(ctx: PageContext, json: string, origin: SaveOrigin): SaveJob {
    return {
      pageId: ctx.pageId,
      command: ctx.trail ? 'save_trail_content' : 'save_page_content',
      trailId: ctx.trail ? ctx.trailId : null,
      contentJson: json,
      // A trail save takes no state.
      yjsState: !ctx.trail && this.ydoc && this.crdt ? this.crdt.crdtState(this.ydoc) : null,
      origin,
    };
  }

  private armTimer(): void {
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.save({ preserveCursor: true, origin: 'autosave' });
    }, AUTOSAVE_MS);
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // Empty headings become paragraphs, except the caret's when asked.
  private tidyHeadings(preserveCursor: boolean): void {
    const editor = this.editor;
    if (!editor || !editor.isEditable) return;
    const { state } = editor;
    const caretTop = state.selection.$from.depth >= 1 ? state.selection.$from.before(1) : -1;
    const para = state.schema.nodes.paragraph!;
    const tr = state.tr;
    state.doc.forEach((node, pos) => {
      if (node.type.name !== 'heading' || node.content.size > 0) return;
      if (preserveCursor && pos === caretTop) return;
      tr.setNodeMarkup(pos, para, { blockId: node.attrs.blockId ?? null, pinId: node.attrs.pinId ?? null });
    });
    if (tr.docChanged) editor.view.dispatch(tr.setMeta('addToHistory', false).setMeta('preventUpdate', true));
  }

  // ---- loading ----

  private contextFor(p: EditorCoreProps, crdt: boolean, neverSave: boolean): PageContext {
    const trailId = p.trailLineageId ?? null;
    return { pageId: p.pageId, trail: !!p.isTrailMode && !!trailId, trailId, crdt, neverSave };
  }

  private async wantsCrdt(p: EditorCoreProps): Promise<boolean> {
    if (p.trailMode !== 'continuous' || p.readonly) return false;
    return yjsEnabled();
  }

  // What to open: a kept unsaved save of the page wins over the stored text.
  private reading(p: EditorCoreProps): { reading: DocReading; state: Uint8Array | null } {
    const kept = this.queue.kept(p.pageId);
    if (kept) return { reading: readStoredDoc(kept.contentJson, p.pageId), state: kept.yjsState };
    return { reading: readStoredDoc(p.initialContent ?? null, p.pageId), state: toBytes(p.initialYjsState) };
  }

  private async open(p: EditorCoreProps, caret: number | null): Promise<void> {
    const crdt = await this.wantsCrdt(p);
    if (this.destroyed) return;
    if (crdt) this.crdt ??= await import('./crdt');
    if (this.destroyed) return;
    const { reading, state } = this.reading(p);
    const schema = editorSchema();
    let ydoc: Y.Doc | null = null;
    if (crdt && this.crdt && !reading.readOnly) {
      ydoc = (state && this.crdt.crdtFromState(state)) || this.crdt.crdtFromDoc(schema, reading.doc);
    }
    this.ydoc = ydoc;
    this.ctx = this.contextFor(p, !!ydoc, reading.readOnly);
    const editor = this.build(p, reading, ydoc);
    this.editor = editor;
    if (ydoc) this.realign(reading);
    this.lastStored = storedDocText(editor.getJSON() as NodeJSON);
    if (reading.readOnly) this.notice(reading.notice);
    this.publish();
    p.onEditor?.(editor);
    p.onDocChange?.(editor.getJSON() as NodeJSON);
    this.countWords();
    if (caret !== null) this.placeCaret(caret);
  }

  private build(p: EditorCoreProps, reading: DocReading, ydoc: Y.Doc | null): Editor {
    const core = this;
    const views: NodeViews = {
      attachment: attachmentView(),
      localImage: localImageView(),
      ...(p.views ?? {}),
    };
    const editor = new Editor({
      element: this.element,
      extensions: editorExtensions({
        pageId: () => core.ctx?.pageId ?? null,
        placeholder: p.placeholder ?? DEFAULT_PLACEHOLDER,
        floatingChrome: p.floatingChrome ?? true,
        collaboration: ydoc && this.crdt ? { binding: this.crdt.crdtBinding(ydoc) } : null,
        views,
        mentionCommand: p.mentionCommand ?? null,
        findReplace: p.findReplace ?? null,
        slash: { floatingMenu: p.floatingChrome ?? true, notice: (t: string) => core.notice(t), addBytes: guardedAddBytes },
        onChartOpen: (req, ed) => core.props.onChartOpen?.(req, ed),
      }),
      content: ydoc ? undefined : (reading.doc as object),
      // Nothing here listens for its "delete" events, and it diffs every
      // change to find them.
      enableCoreExtensions: { delete: false },
      editable: !p.readonly && !reading.readOnly,
      editorProps: {
        // Read again on every state, so the name follows a later change of editability.
        attributes: () => ({ 'aria-label': (this.editor?.isEditable ?? (!p.readonly && !reading.readOnly)) ? 'write on the page' : 'the page, read only' }),
        // The page view's header and bottom bar stick over the writing at
        // the window's edges; the caret is kept clear of both.
        scrollMargin: { top: 72, bottom: 84, left: 28, right: 28 },
        scrollThreshold: { top: 72, bottom: 84, left: 28, right: 28 },
        handleKeyPress: (view, event) => typeAtLinkEnd(view, event),
        handleDrop: (view, event, _slice, moved) => (moved ? false : handleEditorDrop(core, view, event as DragEvent)),
        handleDOMEvents: {
          // Taken before the editor reads the clipboard's HTML itself, so
          // outside HTML is never parsed by it and the size limit holds.
          paste: (view, event) => {
            if (!handlePaste(core, view, event as ClipboardEvent)) return false;
            event.preventDefault();
            return true;
          },
          copy: (view, event) => handleCopy(core, view, event, false),
          cut: (view, event) => handleCopy(core, view, event, true),
          focus: (view) => {
            core.takePageSelection(view.dom);
            return false;
          },
        },
      },
      onUpdate: ({ transaction }) => core.onDocUpdate(transaction),
      onSelectionUpdate: () => core.props.onSelectionUpdate?.(),
      onFocus: () => core.props.onFocus?.(),
      onBlur: () => core.props.onBlur?.(),
      onTransaction: () => {
        core.publish();
        core.props.onTransaction?.();
      },
    });
    return editor;
  }

  private onDocUpdate(tr: Transaction): void {
    if (this.destroyed || !this.editor) return;
    const local = !fromCrdt(tr) && !tr.getMeta(META.blockIdLoad) && !tr.getMeta(REALIGN_META);
    if (local && !this.ctx?.neverSave) this.armTimer();
    this.props.onUpdate?.();
    this.countWords();
    this.props.onDocChange?.(this.editor.getJSON() as NodeJSON);
  }

  // A stored state that reads as another document than the stored one is
  // brought to it by one local change, outside the undo history, raising no
  // save: trail saves keep no state, so the state may be older.
  private realign(reading: DocReading): void {
    const editor = this.editor;
    if (!editor || !this.ctx) return;
    const schema = editor.schema;
    const want = schema.nodeFromJSON(reading.doc);
    const have = readStoredDoc(editor.getJSON(), this.ctx.pageId);
    if (!have.readOnly && sortedJSON(schema.nodeFromJSON(have.doc).toJSON()) === sortedJSON(want.toJSON())) return;
    const tr = editor.state.tr
      .replaceWith(0, editor.state.doc.content.size, want.content)
      .setMeta(REALIGN_META, true)
      .setMeta('addToHistory', false)
      .setMeta('preventUpdate', true);
    editor.view.dispatch(tr);
  }

  // Leaving a page: save it under its own context, then open the next one.
  // A CRDT document belongs to one page, so a switch from or to a page with
  // one builds the editor again.
  private async switchPage(next: EditorCoreProps): Promise<void> {
    if (this.destroyed) return;
    const editor = this.editor;
    const left = this.ctx;
    if (editor && left) {
      this.carets.set(left.pageId, editor.state.selection.from);
      if (this.forgotten === left.pageId) {
        this.forgotten = null;
        this.cancelTimer();
      } else {
        this.cancelTimer();
        void this.save({ preserveCursor: false, origin: 'leave' });
      }
    }
    const crdtNext = await this.wantsCrdt(next);
    if (this.destroyed) return;
    const remembered = this.carets.get(next.pageId) ?? null;
    if (!editor || left?.crdt || crdtNext) {
      this.tearDown();
      await this.open(next, next.trailMode === 'continuous' ? -1 : remembered);
      return;
    }
    const { reading } = this.reading(next);
    this.ctx = this.contextFor(next, false, reading.readOnly);
    loadDoc(editor, reading.doc);
    editor.setEditable(!next.readonly && !reading.readOnly);
    this.lastStored = storedDocText(editor.getJSON() as NodeJSON);
    if (reading.readOnly) this.notice(reading.notice);
    this.props.onDocChange?.(editor.getJSON() as NodeJSON);
    this.countWords();
    this.placeCaret(next.trailMode === 'continuous' ? -1 : remembered);
  }

  // -1: the end of the document; null: leave it.
  private placeCaret(pos: number | null): void {
    if (pos === null) return;
    setTimeout(() => {
      const editor = this.editor;
      if (!editor || editor.isDestroyed) return;
      const size = editor.state.doc.content.size;
      if (pos !== -1 && pos > size) return;
      const at = pos === -1 ? size : pos;
      try {
        const sel = TextSelection.near(editor.state.doc.resolve(Math.max(0, Math.min(at, size))), pos === -1 ? -1 : 1);
        editor.view.dispatch(editor.state.tr.setSelection(sel).setMeta('addToHistory', false));
      } catch {
        // a position the new document cannot hold
      }
    }, 50);
  }

  private tearDown(): void {
    const editor = this.editor;
    this.editor = null;
    if (editor && !editor.isDestroyed) editor.destroy();
    this.ydoc?.destroy();
    this.ydoc = null;
    this.ctx = null;
    this.element.replaceChildren();
  }

  // ---- pulled content ----

  reloadFromContent(json: unknown): ReloadAnswer | undefined {
    try {
      const editor = this.editor;
      const ctx = this.ctx;
      if (!editor || editor.isDestroyed || !ctx) return undefined;
      if (json === null || json === undefined || json === '') return undefined;
      const reading = readStoredDoc(json, ctx.pageId);
      let incoming: NodeJSON = reading.doc;
      try {
        incoming = editor.schema.nodeFromJSON(reading.doc).toJSON() as NodeJSON;
      } catch {
        // compared as read
      }
      if (sortedJSON(incoming) === sortedJSON(editor.getJSON())) return 'same';
      if (this.timer !== null || this.queue.busy(ctx.pageId)) return 'deferred';
      const hadFocus = editor.isFocused;
      const { from, to } = editor.state.selection;
      loadDoc(editor, incoming);
      if (reading.readOnly) {
        this.ctx = { ...ctx, neverSave: true };
        editor.setEditable(false);
        this.notice(reading.notice);
      }
      this.lastStored = storedDocText(editor.getJSON() as NodeJSON);
      const size = editor.state.doc.content.size;
      try {
        const sel = TextSelection.create(editor.state.doc, Math.min(from, size), Math.min(to, size));
        editor.view.dispatch(editor.state.tr.setSelection(sel).setMeta('addToHistory', false));
      } catch {
        // the old selection does not fit the new document
      }
      if (hadFocus) editor.view.focus();
      this.props.onDocChange?.(editor.getJSON() as NodeJSON);
      this.countWords();
      return 'apply';
    } catch (e) {
      console.warn('reloadFromContent failed:', e);
      return undefined;
    }
  }

  // ---- pins ----

  private watchLineage(): void {
    const id = this.props.lineageId ?? null;
    if (!this.lineageSeen && id === null) return;
    this.lineageSeen = true;
    if (this.lineageAsked === id) return;
    this.lineageAsked = id;
    journal.loadPins(id).then(
      (list) => {
        if (this.lineageAsked !== id) return;
        this.pinned = new Set((list as { content?: unknown }[]).map((p) => p.content).filter((c): c is string => typeof c === 'string'));
      },
      () => {
        if (this.lineageAsked === id) this.pinned = new Set();
      },
    );
  }

  hasPinnedContent(text: string): boolean {
    return this.pinned.has(text);
  }

  blockIsKept(b: { pinId?: string | null; text?: string | null }): boolean {
    return !!b.pinId || (!!b.text && this.pinned.has(b.text));
  }

  invalidatePinContent(text: string): void {
    this.pinned.delete(text);
  }

  confirmPin(req: pins.ConfirmPinRequest): Promise<unknown> {
    return pins.confirmPin(this, req);
  }

  addPinnedContent(text: string): void {
    this.pinned.add(text);
  }

  linkPendingPageRef(title: string, pageId: string): boolean {
    const editor = this.editor;
    if (!editor || !title.trim() || !pageId) return false;
    let linked = false;
    try {
      const want = title.trim();
      let at = -1;
      editor.state.doc.descendants((node, pos) => {
        if (at >= 0) return false;
        if (node.type.name === 'pageRef' && !node.attrs.targetId && String(node.attrs.labelSnapshot ?? '').trim() === want) {
          at = pos;
          return false;
        }
        return true;
      });
      if (at >= 0) {
        editor.view.dispatch(editor.state.tr.setNodeAttribute(at, 'targetId', pageId));
        linked = true;
      }
    } catch (e) {
      console.warn('linkPendingPageRef walk failed:', e);
      return false;
    }
    if (linked) {
      this.cancelTimer();
      void this.save({ preserveCursor: true, origin: 'link' });
    }
    return linked;
  }

  // Saves at once after a pin stamped the document.
  savePinned(): Promise<SaveOutcome | null> {
    return this.save({ preserveCursor: true, origin: 'pin' });
  }

  // ---- for the chrome and the views ----

  currentPageId(): string | null {
    return this.ctx?.pageId ?? null;
  }

  lineageId(): string | null {
    return this.props.lineageId ?? null;
  }

  isReadOnly(): boolean {
    return !!this.props.readonly || !!this.ctx?.neverSave || !this.editor?.isEditable;
  }

  notice(message: string): void {
    this.props.onNotice?.(message);
  }

  onPinCreated(): void {
    this.props.onPinCreated?.();
  }

  getElement(): HTMLElement {
    return this.element;
  }

  getEditor(): Editor | null {
    return this.editor;
  }

  /** The page's CRDT document while one is bound, else null. */
  getCrdt(): Y.Doc | null {
    return this.ydoc;
  }

  focusInput(): void {
    requestAnimationFrame(() => this.editor?.commands.focus('end'));
  }

  // Counts again only the blocks an edit replaced.
  getWordCount(): number {
    const doc = this.editor?.state.doc;
    return doc ? this.words.count(doc) : 0;
  }

  private countWords(): void {
    this.props.onWordCount?.(this.getWordCount());
  }

  setQuery(q: { kind: 'slash' | 'mention'; text: string } | null): void {
    this.query = q;
    this.publish();
  }

  private publish(): void {
    const editor = this.editor;
    const query = this.query;
    if (editor && !editor.isDestroyed) this.snapshot.offer(() => takeSnapshot(editor, query));
  }

  appendNodesToDoc(nodes: unknown[]): number {
    const editor = this.editor;
    if (!editor) return 0;
    const strip = (n: unknown) => sortedJSON(stripIds(n));
    const seen = new Set<string>();
    editor.state.doc.forEach((child) => seen.add(strip(child.toJSON())));
    const add: PMNode[] = [];
    for (const n of nodes) {
      let node: PMNode;
      try {
        node = editor.schema.nodeFromJSON(n);
        node.check();
      } catch {
        console.warn('appendNodesToDoc: skipping invalid node');
        continue;
      }
      const key = strip(n);
      if (seen.has(key)) continue;
      seen.add(key);
      add.push(node);
    }
    if (!add.length) return 0;
    editor.view.dispatch(editor.state.tr.insert(editor.state.doc.content.size, add));
    return add.length;
  }

  attachFromPath(path: string): Promise<boolean> {
    return attachFromPath(this, path);
  }

  insertImageFile(file: File): Promise<void> {
    return insertImageFile(this, file);
  }

  spliceNodeAtPinId(pinId: string, content: unknown): boolean {
    return pins.splice(this, pinId, content);
  }

  setBlockTitleAtPinId(pinId: string, title: string): boolean {
    return pins.setTitleAtPinId(this, pinId, title);
  }

  scrollToPinId(pinId: string): boolean {
    return pins.scrollToPinId(this, pinId);
  }

  // ---- page events ----

  private listen(): void {
    const onVisibility = () => {
      if (document.visibilityState !== 'visible' && this.timer !== null) void this.save({ preserveCursor: false, origin: 'hide' });
    };
    const onPageHide = () => {
      if (document.visibilityState !== 'visible' && this.timer !== null) void this.save({ preserveCursor: false, origin: 'hide' });
    };
    const onDrop = (e: DragEvent) => handleDocumentDrop(this, e);
    document.addEventListener('drop', onDrop);
    this.cleanups.push(() => document.removeEventListener('drop', onDrop));
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('pagehide', onPageHide);
    this.cleanups.push(() => document.removeEventListener('visibilitychange', onVisibility));
    this.cleanups.push(() => window.removeEventListener('pagehide', onPageHide));
    // Before the journal closes: save what changed and wait for the queue.
    this.cleanups.push(
      registerFlush(async () => {
        await this.save({ preserveCursor: true, origin: 'flush' });
        if (this.queue.keptCount()) await this.queue.retryNow();
        await this.queue.drain();
      }),
    );
  }

  // An editable editor that gains focus takes a page selection made inside it.
  takePageSelection(dom: HTMLElement): void {
    const editor = this.editor;
    if (!editor || !editor.isEditable) return;
    const sel = window.getSelection();
    if (!sel || sel.isCollapsed || !sel.rangeCount) return;
    const range = sel.getRangeAt(0);
    if (!dom.contains(range.startContainer) || !dom.contains(range.endContainer)) return;
    try {
      const from = editor.view.posAtDOM(range.startContainer, range.startOffset);
      const to = editor.view.posAtDOM(range.endContainer, range.endOffset);
      editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, from, to)));
    } catch {
      // outside what the document maps
    }
  }
}

function stripIds(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(stripIds);
  if (v && typeof v === 'object') {
    const o = v as Record<string, unknown>;
    const out: Record<string, unknown> = {};
    for (const [k, x] of Object.entries(o)) {
      if (k === 'attrs' && x && typeof x === 'object') {
        const { pinId: _p, blockId: _b, ...rest } = x as Record<string, unknown>;
        out.attrs = rest;
      } else out[k] = stripIds(x);
    }
    return out;
  }
  return v;
}

