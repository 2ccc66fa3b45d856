// Up to two editor cores side by side, each with its own CRDT document when
// that is on, for the tests that fold the page's states and updates
// natively. Every updateV2 an editor's document emits is kept, in order, and
// every insert request the touch handle raises.
import type { Editor } from '@tiptap/core';
import { EditorCore, type EditorCoreProps } from '../../editor/core/editorCore';
import { setYjsEnabledCache } from '../../editor/core/yjsSetting';
import { crdtState } from '../../editor/core/crdt';

interface Slot {
  core: EditorCore;
  updates: Uint8Array[];
  saves: number;
}
const slots: Record<string, Slot | undefined> = {};

const b64 = (u: Uint8Array): string => {
  let s = '';
  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode(...u.subarray(i, i + 0x8000));
  return btoa(s);
};
const unb64 = (s: string): Uint8Array => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

function endOf(ed: Editor, n: number): number {
  let end = -1;
  ed.state.doc.forEach((node, offset, i) => {
    if (i === n) end = offset + node.nodeSize - 1;
  });
  return end;
}

function slot(name: string): Slot {
  const s = slots[name];
  if (!s) throw new Error(`no editor ${name}`);
  return s;
}

const inserts: string[] = [];
document.addEventListener('quorvel-block-insert', (e) => {
  const block = (e as CustomEvent<{ block?: HTMLElement }>).detail.block;
  inserts.push(block ? `${block.tagName.toLowerCase()}:${block.textContent ?? ''}` : '?');
});

const api = {
  inserts,
  setYjs: (on: boolean) => setYjsEnabledCache(on),
  // `state` comes base64-encoded; it is handed over as bytes.
  async mount(name: string, p: EditorCoreProps & { state?: string | null }) {
    slots[name]?.core.destroy();
    const { state, ...props } = p;
    const s: Slot = { core: null as unknown as EditorCore, updates: [], saves: 0 };
    s.core = new EditorCore(document.getElementById(name)!, { ...props, initialYjsState: state ? unb64(state) : null, onUpdate: () => void s.saves++ });
    slots[name] = s;
    await s.core.ready();
    const ydoc = s.core.getCrdt();
    ydoc?.on('updateV2', (u: Uint8Array) => s.updates.push(u));
  },
  // Types at the end of the n-th top-level block.
  typeInBlock(name: string, n: number, text: string) {
    const ed = slot(name).core.getEditor()!;
    ed.chain().setTextSelection(endOf(ed, n)).insertContent(text).run();
  },
  // Puts the caret at the end of the n-th top-level block, focused.
  caret(name: string, n: number) {
    const ed = slot(name).core.getEditor()!;
    ed.commands.setTextSelection(endOf(ed, n));
    ed.view.focus();
  },
  blur: (name: string) => (slot(name).core.getEditor()!.view.dom as HTMLElement).blur(),
  json: (name: string) => slot(name).core.getEditor()!.getJSON(),
  state: (name: string) => b64(crdtState(slot(name).core.getCrdt()!)),
  updates: (name: string) => slot(name).updates.map(b64),
  edits: (name: string) => slot(name).saves,
  flush: (name: string) => slot(name).core.flushSave(),
  destroy(name: string) {
    slots[name]?.core.destroy();
    slots[name] = undefined;
  },
};

(window as unknown as { __crdt: typeof api }).__crdt = api;
document.body.dataset.ready = 'true';
