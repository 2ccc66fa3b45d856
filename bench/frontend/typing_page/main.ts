// Two benchmarks' page. Typing latency on one ~50 KB page: the page editor (with and without its
// CRDT document bound) against a bare ProseMirror view over the same schema
// and document with only the base keymap and history. Each key's latency
// runs from its keydown's timeStamp to a task queued from that keydown, in
// which the caret's coordinates are read (a forced layout). And adding a
// large file from the page by a drop, until its attachment is in the page.
import { EditorState, TextSelection } from '@tiptap/pm/state';
import { EditorView } from '@tiptap/pm/view';
import { baseKeymap } from '@tiptap/pm/commands';
import { history, redo, undo } from '@tiptap/pm/history';
import { keymap } from '@tiptap/pm/keymap';
import { EditorCore } from '../../../frontend/editor/core/editorCore';
import { setYjsEnabledCache } from '../../../frontend/editor/core/yjsSetting';
import { editorSchema } from '../../../frontend/editor/schema/extensions';

type J = Record<string, unknown>;
const t = (s: string, marks?: J[]): J => ({ type: 'text', text: s, ...(marks ? { marks } : {}) });
const p = (...c: J[]): J => ({ type: 'paragraph', content: c });
const SENTENCE = 'The morning walk took longer than planned, so the notes from the call went in late and short. ';

let pins = 0;
const pinned = (n: J): J => (pins < 20 ? { ...n, attrs: { ...((n.attrs as J) ?? {}), pinId: `pin${pins++}` } } : n);

function section(i: number): J[] {
  const li = (marker: string, s: string): J => ({ type: 'listItem', attrs: { marker, checked: false }, content: [p(t(s))] });
  const cell = (s: string): J => ({ type: 'tableCell', content: [p(t(s))] });
  return [
    { type: 'heading', attrs: { level: 2 }, content: [t(`part ${i}`)] },
    pinned(p(t(SENTENCE.repeat(3)), t('bold', [{ type: 'bold' }]), t(' and '), t('a link', [{ type: 'link', attrs: { href: 'https://example.org/' } }]))),
    p(t('see '), { type: 'pageRef', attrs: { targetId: `page-${i}`, labelSnapshot: `page ${i}` } }, t(' and '), { type: 'pinRef', attrs: { pinId: 'pin0', labelSnapshot: 'the first pin' } }),
    pinned({ type: 'list', content: ['bullet', 'ordered', 'task', 'plain'].map((m) => li(m, SENTENCE)) }),
    pinned({ type: 'blockquote', content: [p(t(SENTENCE))] }),
    { type: 'codeBlock', attrs: { language: 'ts' }, content: [t('const x = 1;\nconsole.log(x);')] },
    { type: 'table', content: [0, 1].map(() => ({ type: 'tableRow', content: [cell('a'), cell('b'), cell('c')] })) },
    { type: 'recipeBlock', content: [p(t('flour')), { type: 'list', content: [li('ordered', 'mix'), li('ordered', 'bake')] }, p(t('bread'))] },
    { type: 'decisionBlock', attrs: { blockState: 'standing', blockStateAt: '2026-01-02' }, content: [p(t('stay')), p(t('go')), p(t('cheaper'))] },
    { type: 'qaBlock', content: [{ type: 'qaPair', content: [p(t('why?')), p(t('because.'))] }] },
    { type: 'chart', attrs: { kind: 'flowchart', source: null } },
    { type: 'horizontalRule' },
    p(t(SENTENCE.repeat(4))),
  ];
}

function fixture(): J {
  const content: J[] = [{ type: 'dayMarker', attrs: { date: '2026-01-01', whatMatters: 'first' } }];
  for (let i = 0; i < 12; i++) {
    if (i === 6) content.push({ type: 'dayMarker', attrs: { date: '2026-01-02', whatMatters: 'second' } });
    content.push(...section(i));
  }
  return { type: 'doc', content };
}

const DOC = fixture();
const host = document.getElementById('host')!;
let view: EditorView | null = null;
let core: EditorCore | null = null;
let lat: number[] = [];
let longTasks = 0;

new PerformanceObserver((l) => {
  for (const e of l.getEntries()) if (e.duration > 50) longTasks++;
}).observe({ type: 'longtask' });

window.addEventListener(
  'keydown',
  (e) => {
    const t0 = e.timeStamp;
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      if (view) view.coordsAtPos(view.state.selection.head);
      lat.push(performance.now() - t0);
    };
    ch.port2.postMessage(0);
  },
  true,
);

function destroy(): void {
  core?.destroy();
  core = null;
  if (view && !view.isDestroyed) view.destroy();
  view = null;
  host.replaceChildren();
}

// Puts the caret at the end of the first, middle or last long paragraph.
function place(where: 'start' | 'middle' | 'end'): void {
  const v = view!;
  const at: number[] = [];
  v.state.doc.forEach((n, off) => {
    if (n.type.name === 'paragraph' && n.textContent.length > 200) at.push(off + n.nodeSize - 1);
  });
  const pos = where === 'start' ? at[0]! : where === 'end' ? at[at.length - 1]! : at[Math.floor(at.length / 2)]!;
  v.dispatch(v.state.tr.setSelection(TextSelection.create(v.state.doc, pos)).scrollIntoView());
  v.focus();
}

let blocked = 0;
new PerformanceObserver((l) => {
  for (const e of l.getEntries()) blocked += e.duration;
}).observe({ type: 'longtask' });

// Drops the file served at `url` on an editor of an empty page and waits
// until its attachment node is in the document (the blob then is stored).
async function dropFile(pageId: string, url: string): Promise<{ ms: number; blockedMs: number; size: number }> {
  destroy();
  setYjsEnabledCache(false);
  core = new EditorCore(host, { pageId, initialContent: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph' }] }) });
  await core.ready();
  const ed = core.getEditor()!;
  const file = new File([await (await fetch(url)).blob()], 'big.bin', { type: 'application/octet-stream' });
  await new Promise((r) => setTimeout(r, 300));
  const done = new Promise<void>((resolve) => {
    const check = () => {
      if (JSON.stringify(ed.getJSON()).includes('"blob_hash":"')) {
        ed.off('update', check);
        resolve();
      }
    };
    ed.on('update', check);
  });
  blocked = 0;
  const t0 = performance.now();
  const pm = ed.view.dom;
  const r = pm.getBoundingClientRect();
  const dt = new DataTransfer();
  dt.items.add(file);
  pm.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5 }));
  await done;
  return { ms: performance.now() - t0, blockedMs: blocked, size: file.size };
}

const api = {
  dropFile,
  size: () => JSON.stringify(DOC).length,
  async mount(side: 'ours' | 'crdt' | 'bare', pageId: string, where: 'start' | 'middle' | 'end') {
    destroy();
    if (side === 'bare') {
      const schema = editorSchema();
      view = new EditorView(host, {
        state: EditorState.create({ doc: schema.nodeFromJSON(DOC), plugins: [history(), keymap({ 'Mod-z': undo, 'Mod-y': redo, 'Shift-Mod-z': redo }), keymap(baseKeymap)] }),
      });
    } else {
      setYjsEnabledCache(side === 'crdt');
      core = new EditorCore(host, { pageId, initialContent: JSON.stringify(DOC), trailMode: side === 'crdt' ? 'continuous' : null, floatingChrome: true });
      await core.ready();
      view = core.getEditor()!.view;
      if (side === 'crdt' && !core.getCrdt()) throw new Error('no CRDT document bound');
    }
    place(where);
    await new Promise((r) => setTimeout(r, 300));
    lat = [];
    longTasks = 0;
  },
  take() {
    const out = { lat, longTasks };
    lat = [];
    longTasks = 0;
    return out;
  },
  destroy,
};

(window as unknown as { __bench: typeof api }).__bench = api;
document.body.dataset.ready = 'true';
