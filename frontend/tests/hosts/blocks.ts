// A bare editor over the live extension list, for the block key tables. The
// tests load a document whose text holds "▮" where the caret goes, press
// keys, and read the document back in a short form with the caret marked.
import { Editor, type JSONContent } from '@tiptap/core';
import { NodeSelection, TextSelection } from '@tiptap/pm/state';
import type { Node as PMNode } from '@tiptap/pm/model';
import { editorExtensions, loadDoc } from '../../editor/schema/extensions';
import { titleStorage } from '../../editor/blocks/frame';
import { getDayMarkers, stampDayMarker, scrollToDate, hasDayMarker } from '../../editor/blocks/dayMarkers';
import { spliceNodeAtPinId, stampPin } from '../../editor/schema/pins';
import { readStoredDoc } from '../../editor/schema/load';
import { renderStaticHtml, fillBlobImages } from '../../editor/schema/static';
import { attachment_add_bytes } from '../../shell/commands';

const CARET = '▮';
const target = document.getElementById('host')!;
const events: { type: string; detail: unknown }[] = [];
for (const name of ['quorvel-block-actions', 'quorvel-block-insert', 'quorvel:block-copy-key']) {
  target.addEventListener(name, (e) => {
    const d = (e as CustomEvent).detail as Record<string, unknown>;
    events.push({ type: name, detail: d && 'block' in d ? { block: (d.block as HTMLElement).dataset.board ?? (d.block as HTMLElement).tagName } : d });
  });
}

let editor: Editor | null = null;
let updates = 0;
const notices: string[] = [];
let pickResolve: ((f: File | null) => void) | null = null;
const fakePick = () => new Promise<File | null>((r) => (pickResolve = r));
// What the slash pick handed to the store call: the picked File itself, or
// something else made from it.
let lastPicked: File | null = null;
const stored: string[] = [];
const recordingAdd = (bytes: Uint8Array | Blob, filename: string, mime: string | null) => {
  stored.push(bytes === lastPicked ? 'the picked file' : bytes instanceof Blob ? 'another blob' : 'bytes read from it');
  return attachment_add_bytes(bytes, filename, mime);
};

const SHORT: Record<string, string> = {
  paragraph: 'p',
  blockquote: 'quote',
  listItem: 'li',
  qaBlock: 'qa',
  qaPair: 'pair',
  recipeBlock: 'recipe',
  decisionBlock: 'decision',
  codeBlock: 'code',
  tableRow: 'row',
  tableCell: 'cell',
  tableHeader: 'th',
  horizontalRule: 'hr',
  hardBreak: 'br',
  dayMarker: 'day',
};

function short(n: PMNode): string {
  if (n.isText) return n.text ?? '';
  let name = n.type.name === 'heading' ? `h${String(n.attrs.level)}` : (SHORT[n.type.name] ?? n.type.name);
  const tags: string[] = [];
  if (n.type.name === 'listItem') tags.push(String(n.attrs.marker) + (n.attrs.checked ? '+' : ''));
  if (n.type.name === 'list' && n.attrs.start !== null) tags.push(`start=${String(n.attrs.start)}`);
  if (n.type.name === 'decisionBlock') tags.push(String(n.attrs.blockState));
  if (n.attrs.blockTitle) tags.push(`"${String(n.attrs.blockTitle)}"`);
  if (n.type.name === 'dayMarker') tags.push(`${String(n.attrs.date)}:${String(n.attrs.whatMatters)}`);
  if (tags.length) name += `[${tags.join(' ')}]`;
  if (n.isLeaf) return name;
  const kids: string[] = [];
  n.forEach((c) => kids.push(short(c)));
  return `${name}(${kids.join(n.inlineContent ? '' : ' ')})`;
}

function dump() {
  const ed = editor!;
  const { state } = ed;
  const sel = state.selection;
  let doc = state.doc;
  let selected: string | null = null;
  if (sel instanceof NodeSelection) selected = sel.node.type.name;
  else if (sel instanceof TextSelection && sel.empty) doc = state.tr.insertText(CARET, sel.from).doc;
  const top: string[] = [];
  doc.forEach((c) => top.push(short(c)));
  const active = document.activeElement;
  const focus = active?.classList.contains('board-title-slot') ? 'title' : ed.view.hasFocus() ? 'editor' : 'none';
  return { doc: top.join(' '), selected, focus };
}

function place(ed: Editor): void {
  let at = -1;
  ed.state.doc.descendants((node, pos) => {
    if (at >= 0) return false;
    if (node.isText && node.text!.includes(CARET)) at = pos + node.text!.indexOf(CARET);
    return true;
  });
  const tr = ed.state.tr.setMeta('addToHistory', false).setMeta('preventUpdate', true);
  if (at >= 0) {
    tr.delete(at, at + 1);
    tr.setSelection(TextSelection.create(tr.doc, at));
  }
  ed.view.dispatch(tr);
}

const api = {
  events,
  notices,
  stored,
  mount(content: JSONContent, opts: { editable?: boolean; pageId?: string; fakePick?: boolean } = {}) {
    editor?.destroy();
    updates = 0;
    events.length = 0;
    notices.length = 0;
    stored.length = 0;
    editor = new Editor({
      element: target,
      extensions: editorExtensions({
        pageId: opts.pageId ?? 'p1',
        onChartOpen: (req) => events.push({ type: 'chart-open', detail: req }),
        slash: { notice: (t: string) => notices.push(t), ...(opts.fakePick ? { pick: fakePick, addBytes: recordingAdd } : {}) },
      }),
      content,
      editable: opts.editable ?? true,
      onUpdate: () => void updates++,
    });
    place(editor);
    editor.view.focus();
    return dump();
  },
  load(content: JSONContent) {
    loadDoc(editor!, content);
    return editor!.getJSON();
  },
  dump,
  json: () => editor!.getJSON(),
  updates: () => updates,
  run(name: string, ...args: unknown[]) {
    const cmds = editor!.commands as unknown as Record<string, (...a: unknown[]) => boolean>;
    const ok = cmds[name]!(...args);
    return { ok, ...dump() };
  },
  setPendingFocus(pos: number) {
    titleStorage(editor!).pendingFocusPos = pos;
  },
  dayMarkers: () => getDayMarkers(editor!),
  stampDayMarker: (date: string, text: string) => stampDayMarker(editor!, date, text),
  scrollToDate: (date: string) => scrollToDate(editor!, date),
  hasDayMarker: (date: string) => hasDayMarker(editor!, date),
  splice: (pinId: string, content: JSONContent) => spliceNodeAtPinId(editor!, pinId, content as never),
  stampPin: (positions: number[], pinId: string, title?: string) => stampPin(editor!, positions, pinId, title),
  readStored: (stored: unknown, pageId: string | null) => readStoredDoc(stored, pageId),
  html: () => editor!.getHTML(),
  staticHtml: (d: unknown, o?: { maxTopNodes?: number; cacheKey?: string }) => renderStaticHtml(d, o),
  async fillBlobs(html: string, paths: Record<string, string | null>) {
    const box = document.createElement('div');
    box.innerHTML = html;
    const asked: string[] = [];
    const n = await fillBlobImages(box, async (h) => {
      asked.push(h);
      const v = paths[h];
      if (v === undefined) throw new Error('no such blob');
      return v;
    });
    return { n, asked, html: box.innerHTML };
  },
  picking: () => pickResolve !== null,
  resolvePick(f: { name: string; type: string; text?: string; size?: number } | null) {
    const r = pickResolve!;
    pickResolve = null;
    if (!f) return r(null);
    const file = new File([f.text ?? 'x'], f.name, { type: f.type });
    if (f.size !== undefined) Object.defineProperty(file, 'size', { value: f.size });
    lastPicked = file;
    r(file);
  },
};

(window as unknown as { __blocks: typeof api }).__blocks = api;
document.body.dataset.ready = 'true';
