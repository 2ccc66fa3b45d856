// Two benchmarks' page. Typing latency on one ~50 KB page with 40 references
// and five charts: the editor frame (references resolved, charts drawn),
// the page editor alone (with and without its CRDT document bound), against
// a bare ProseMirror view over the basic schema holding the same text as
// paragraphs, with only the base keymap and history. Each key's latency
// runs from its keydown's timeStamp to a task queued from that keydown, in
// which the caret's coordinates are read (a forced layout). And adding a
// large file from the page by a drop, until its attachment is in the page.
import { EditorState, TextSelection } from '@tiptap/pm/state';
import { EditorView } from '@tiptap/pm/view';
import { baseKeymap } from '@tiptap/pm/commands';
import { history, redo, undo } from '@tiptap/pm/history';
import { keymap } from '@tiptap/pm/keymap';
import { flushSync, mount as mountComponent, unmount } from 'svelte';
import { EditorCore } from '../../../frontend/editor/core/editorCore';
import EditorFrame, { type FrameApi } from '../../../frontend/editor/frame/EditorFrame.svelte';
import '../../../frontend/shell/theme.css';
import { setYjsEnabledCache } from '../../../frontend/editor/core/yjsSetting';
import { schema as basicSchema } from 'prosemirror-schema-basic';
import { PageViewState } from '../../../frontend/views/page/state.svelte';
import { docWords, WordCounter } from '../../../frontend/editor/core/words';

type J = Record<string, unknown>;
const t = (s: string, marks?: J[]): J => ({ type: 'text', text: s, ...(marks ? { marks } : {}) });
const p = (...c: J[]): J => ({ type: 'paragraph', content: c });
const SENTENCE = 'The morning walk took longer than planned, so the notes from the call went in late and short. ';

let pins = 0;
const pinned = (n: J): J => (pins < 20 ? { ...n, attrs: { ...((n.attrs as J) ?? {}), pinId: `pin${pins++}` } } : n);

// Targets of the references (real pages and pins, so the frame resolves
// their labels) and the labels they resolved to, once known.
export interface Targets {
  pages: string[];
  pins: string[];
}
let targets: Targets = { pages: [], pins: [] };
const labels = new Map<string, string>();
const pageRef = (i: number): J => {
  const id = targets.pages[i % Math.max(1, targets.pages.length)] ?? `page-${i}`;
  return { type: 'pageRef', attrs: { targetId: id, labelSnapshot: labels.get(id) ?? `page ${i}` } };
};
const pinRef = (i: number): J => {
  const id = targets.pins[i % Math.max(1, targets.pins.length)] ?? 'pin0';
  return { type: 'pinRef', attrs: { pinId: id, labelSnapshot: labels.get(id) ?? 'the first pin' } };
};

// Five charts, one per section of the first five.
const CHARTS: J[] = [
  {
    kind: 'flowchart',
    source: {
      direction: 'TB',
      nodes: [
        { id: 'a', label: 'wake', shape: 'rounded' },
        { id: 'b', label: 'walk or run?', shape: 'diamond' },
        { id: 'c', label: 'walk', shape: 'rect' },
        { id: 'd', label: 'run', shape: 'rect' },
        { id: 'e', label: 'breakfast', shape: 'circle' },
      ],
      edges: [
        { from: 'a', to: 'b', label: '' },
        { from: 'b', to: 'c', label: 'tired' },
        { from: 'b', to: 'd', label: 'fresh' },
        { from: 'c', to: 'e', label: '' },
        { from: 'd', to: 'e', label: '' },
      ],
    },
  },
  {
    kind: 'mindmap',
    source: {
      central: 'week',
      branches: [
        { id: 'm1', label: 'work', children: [{ id: 'm2', label: 'review', children: [] }, { id: 'm3', label: 'plan', children: [] }] },
        { id: 'm4', label: 'home', children: [{ id: 'm5', label: 'buy (milk)', children: [] }] },
        { id: 'm6', label: 'friends', children: [] },
      ],
    },
  },
  {
    kind: 'timeline',
    source: {
      title: 'the move',
      events: [
        { date: 'march', label: 'found the flat', kind: 'event' },
        { date: 'april', label: 'signed', kind: 'milestone' },
        { date: 'may', label: 'boxes: all of them', kind: 'event' },
        { date: 'june', label: 'moved in', kind: 'milestone' },
      ],
    },
  },
  {
    kind: 'flowchart',
    source: {
      direction: 'LR',
      nodes: [
        { id: 'x', label: 'draft', shape: 'rect' },
        { id: 'y', label: 'read aloud', shape: 'rect' },
        { id: 'z', label: 'send', shape: 'rounded' },
      ],
      edges: [
        { from: 'x', to: 'y', label: '' },
        { from: 'y', to: 'x', label: 'clunky' },
        { from: 'y', to: 'z', label: 'fine' },
      ],
    },
  },
  {
    kind: 'mindmap',
    source: { central: 'garden', branches: [{ id: 'g1', label: 'beans', children: [] }, { id: 'g2', label: 'tomatoes', children: [{ id: 'g3', label: 'stakes', children: [] }] }] },
  },
];

function section(i: number): J[] {
  const li = (marker: string, s: string): J => ({ type: 'listItem', attrs: { marker, checked: false }, content: [p(t(s))] });
  const cell = (s: string): J => ({ type: 'tableCell', content: [p(t(s))] });
  return [
    { type: 'heading', attrs: { level: 2 }, content: [t(`part ${i}`)] },
    pinned(p(t(SENTENCE.repeat(3)), t('bold', [{ type: 'bold' }]), t(' and '), t('a link', [{ type: 'link', attrs: { href: 'https://example.org/' } }]))),
    p(t('see '), pageRef(i), t(' and '), pinRef(i)),
    // 12 sections x 2 + 8 x 2: 40 references on the page.
    ...(i < 8 ? [p(t('also '), pageRef(i + 12), t(', then '), pinRef(i + 12), t('.'))] : []),
    pinned({ type: 'list', content: ['bullet', 'ordered', 'task', 'plain'].map((m) => li(m, SENTENCE)) }),
    pinned({ type: 'blockquote', content: [p(t(SENTENCE))] }),
    { type: 'codeBlock', attrs: { language: 'ts' }, content: [t('const x = 1;\nconsole.log(x);')] },
    { type: 'table', content: [0, 1].map(() => ({ type: 'tableRow', content: [cell('a'), cell('b'), cell('c')] })) },
    { type: 'recipeBlock', content: [p(t('flour')), { type: 'list', content: [li('ordered', 'mix'), li('ordered', 'bake')] }, p(t('bread'))] },
    { type: 'decisionBlock', attrs: { blockState: 'standing', blockStateAt: '2026-01-02' }, content: [p(t('stay')), p(t('go')), p(t('cheaper'))] },
    { type: 'qaBlock', content: [{ type: 'qaPair', content: [p(t('why?')), p(t('because.'))] }] },
    ...(i < CHARTS.length ? [{ type: 'chart', attrs: { ...CHARTS[i]! } }] : []),
    { type: 'horizontalRule' },
    p(t(SENTENCE.repeat(4))),
  ];
}

function fixture(): J {
  pins = 0;
  const content: J[] = [{ type: 'dayMarker', attrs: { date: '2026-01-01', whatMatters: 'first' } }];
  for (let i = 0; i < 12; i++) {
    if (i === 6) content.push({ type: 'dayMarker', attrs: { date: '2026-01-02', whatMatters: 'second' } });
    content.push(...section(i));
  }
  return { type: 'doc', content };
}

// The same text for the bare view: every text block a paragraph, a
// reference its label.
function asParagraphs(doc: J): J {
  const out: J[] = [];
  const textOf = (n: J): string => {
    if (n.type === 'text') return String(n.text);
    if (n.type === 'pageRef' || n.type === 'pinRef') return String((n.attrs as J).labelSnapshot ?? '');
    return ((n.content as J[] | undefined) ?? []).map(textOf).join('');
  };
  const walk = (n: J) => {
    const kids = (n.content as J[] | undefined) ?? [];
    if (kids.length && kids.every((c) => c.type === 'text' || c.type === 'pageRef' || c.type === 'pinRef')) {
      out.push(p(t(textOf(n))));
      return;
    }
    kids.forEach(walk);
  };
  walk(doc);
  return { type: 'doc', content: out };
}

let DOC = fixture();

// The frame's properties as the page view passes them on a discrete page
// with the pin panel closed, its callbacks those of the page view's state.
const pageView = new PageViewState({ clock: () => new Date(), navigateMemory: () => {} });
function pageViewProps(): Record<string, unknown> {
  return {
    readonly: false,
    placeholder: 'write…',
    lineageId: null,
    trailMode: 'discrete',
    trailLineageId: null,
    isTrailMode: false,
    currentLineageId: null,
    currentLineageName: '',
    onDocChange: pageView.onDocChange,
    onWordCount: pageView.wordsCounted,
  };
}
const host = document.getElementById('host')!;
let view: EditorView | null = null;
let core: EditorCore | null = null;
let frameApp: ReturnType<typeof mountComponent> | null = null;
let frameApi: FrameApi | null = null;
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

// Charts drawn: every drawing the chart view puts in its box.
let chartDraws = 0;
new MutationObserver((records) => {
  for (const r of records) {
    const box = r.target as Element;
    if (!box.classList?.contains('chart-render')) continue;
    for (const n of Array.from(r.addedNodes)) if (n.nodeName.toLowerCase() === 'svg') chartDraws++;
  }
}).observe(host, { childList: true, subtree: true });

const chartsDrawn = () => host.querySelectorAll('.chart-render > svg').length;

function destroy(): void {
  if (frameApp) unmount(frameApp);
  frameApp = null;
  frameApi = null;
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
  setTargets(t: Targets) {
    targets = t;
    DOC = fixture();
  },
  // Mounts the frame on the page and waits for its five charts: the time to
  // draw them, and the reference labels it resolved (the fixture takes them,
  // so later mounts rewrite none).
  async openFrame(pageId: string, extra: Record<string, unknown> = {}): Promise<{ chartsMs: number; charts: number; draws: number }> {
    destroy();
    setYjsEnabledCache(false);
    chartDraws = 0;
    const t0 = performance.now();
    frameApp = mountComponent(EditorFrame, {
      target: host,
      props: { pageId, initialContent: JSON.stringify(DOC), ...extra, onFrame: (f: FrameApi | null) => (frameApi = f ?? frameApi) },
    });
    flushSync();
    await frameApi!.getCore()!.ready();
    while (chartsDrawn() < CHARTS.length) {
      if (performance.now() - t0 > 60000) throw new Error('the charts were not drawn');
      await new Promise((r) => requestAnimationFrame(r));
    }
    const chartsMs = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 500));
    const walk = (n: J) => {
      const a = n.attrs as J | undefined;
      if ((n.type === 'pageRef' || n.type === 'pinRef') && a && typeof a.labelSnapshot === 'string') labels.set(String(a.targetId ?? a.pinId), a.labelSnapshot);
      for (const c of (n.content as J[] | undefined) ?? []) walk(c);
    };
    walk(frameApi!.getEditor()!.getJSON() as J);
    DOC = fixture();
    await frameApi!.flushPendingSave();
    return { chartsMs, charts: chartsDrawn(), draws: chartDraws };
  },
  async mount(side: 'core' | 'crdt' | 'bare' | 'frame' | 'page', pageId: string, where: 'start' | 'middle' | 'end') {
    destroy();
    if (side === 'frame' || side === 'page') {
      await api.openFrame(pageId, side === 'page' ? pageViewProps() : {});
      view = frameApi!.getEditor()!.view;
    } else if (side === 'bare') {
      view = new EditorView(host, {
        state: EditorState.create({
          doc: basicSchema.nodeFromJSON(asParagraphs(DOC)),
          plugins: [history(), keymap({ 'Mod-z': undo, 'Mod-y': redo, 'Shift-Mod-z': redo }), keymap(baseKeymap)],
        }),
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
    chartDraws = 0;
  },
  // The keys' latencies since the mount, and the end of the caret's text
  // block, which shows the keys landed.
  take(tail: number) {
    const sel = view!.state.selection.$head;
    const text = sel.parent.textBetween(Math.max(0, sel.parentOffset - tail), sel.parentOffset);
    const out = { lat, longTasks, chartDraws, text };
    lat = [];
    longTasks = 0;
    chartDraws = 0;
    return out;
  },
  destroy,
  // The word count the page side's state holds, and the whole page's.
  pageWords: () => ({ kept: pageView.wordCount, whole: docWords(view!.state.doc) }),
  // What the page view's callbacks cost per key on the mounted page, apart
  // from the browser: the document as JSON and the whole count (as each key
  // paid before) against the count kept per block, over the same keys
  // applied to the state, their counts compared.
  callbackCost(keys: number) {
    const ed = frameApi!.getEditor()!;
    let s = ed.state;
    const pos = s.selection.head;
    const counter = new WordCounter();
    counter.count(s.doc);
    let whole = 0;
    let kept = 0;
    for (let k = 0; k < keys; k++) {
      s = s.apply(s.tr.insertText('a', pos + k));
      const t0 = performance.now();
      if (!s.doc.toJSON()) throw new Error("no JSON");
      const n = docWords(s.doc);
      const t1 = performance.now();
      const m = counter.count(s.doc);
      const t2 = performance.now();
      if (m !== n) throw new Error(`kept count ${m}, whole count ${n}`);
      whole += t1 - t0;
      kept += t2 - t1;
    }
    return { wholeMs: whole / keys, keptMs: kept / keys };
  },
  // The mounted side's view, for probes by hand.
  view: () => view,
};

(window as unknown as { __bench: typeof api }).__bench = api;
document.body.dataset.ready = 'true';
