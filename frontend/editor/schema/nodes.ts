// The node types of the page document that the standard kit does not give,
// with their attributes, HTML reading and HTML writing.
import { ICON_PATHS, SVG_ATTRS, SVG_NS } from '../icons/icons';
import { Node, mergeAttributes, type NodeViewRenderer } from '@tiptap/core';
import CodeBlockBase from '@tiptap/extension-code-block';
import { Table as TableBase, TableRow, TableHeader, TableCell } from '@tiptap/extension-table';
import { LIST_MARKERS, DECISION_STATES, CHART_KINDS } from './names';
import { chartPlaceholderLabel } from '../blocks/chartSource';
import { dayMarkerLabel, dateSeparatorLabel } from './dates';

export { TableRow, TableHeader, TableCell };

const str = (el: HTMLElement, name: string): string | null => el.getAttribute(name);

export function readMarker(v: unknown, isTaskItem = false): (typeof LIST_MARKERS)[number] {
  return (LIST_MARKERS as readonly unknown[]).includes(v) ? (v as (typeof LIST_MARKERS)[number]) : isTaskItem ? 'task' : 'bullet';
}

export function readBlockState(v: unknown): (typeof DECISION_STATES)[number] {
  return v === 'superseded' ? 'superseded' : 'standing';
}

export function readPixels(v: unknown): number | null {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) && n > 0 ? Math.round(n) : null;
}

export function readChartSource(v: unknown): unknown {
  if (typeof v !== 'string') return null;
  try {
    const parsed: unknown = JSON.parse(v);
    return typeof parsed === 'object' && parsed !== null ? parsed : null;
  } catch {
    return null;
  }
}

// A numbered list's first number, as CommonMark can write it: nine digits
// at most. Null is 1, and anything a list cannot start at reads as 1.
export const MAX_LIST_START = 999_999_999;

export function readListStart(v: unknown): number | null {
  const n = typeof v === 'number' ? v : typeof v === 'string' && /^\s*\d{1,9}\s*$/.test(v) ? Number(v) : NaN;
  return Number.isInteger(n) && n >= 0 && n <= MAX_LIST_START && n !== 1 ? n : null;
}

/** A list's start as its element's attributes (none for 1). */
export function listStartHTML(v: unknown): Record<string, string> {
  const start = readListStart(v);
  // The numbers are CSS counters; an item adds one before it shows.
  return start === null ? {} : { 'data-start': String(start), style: `counter-reset: ordered ${start - 1} list-item ${start - 1}` };
}

export const BLOB_HASH = /^[0-9a-f]{64}$/;

/** One attribute kept as text (the default reader would turn "12" into a number). */
const textAttr = (name: string, dflt: string | null = null) => ({
  default: dflt,
  parseHTML: (el: HTMLElement) => str(el, name) ?? dflt,
});

export const List = Node.create({
  name: 'list',
  group: 'block list',
  content: 'listItem+',
  addAttributes() {
    return {
      blockTitle: {
        default: null,
        keepOnSplit: false,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-block-title')?.trim() || null,
        renderHTML: (a: Record<string, unknown>) => (a.blockTitle ? { 'data-block-title': a.blockTitle } : {}),
      },
      pinId: {
        default: null,
        keepOnSplit: false,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-pin-id'),
        renderHTML: (a: Record<string, unknown>) => (a.pinId ? { 'data-pin-id': a.pinId } : {}),
      },
      start: {
        default: null,
        keepOnSplit: false,
        parseHTML: (el: HTMLElement) => readListStart(el.getAttribute('data-start') ?? (el.tagName === 'OL' ? el.getAttribute('start') : null)),
        renderHTML: (a: Record<string, unknown>) => listStartHTML(a.start),
      },
    };
  },
  parseHTML() {
    return [
      { tag: 'ul[data-list]', priority: 60 },
      { tag: 'ul[data-type="taskList"]', priority: 55 },
      { tag: 'ul[data-type="bulletList"]', priority: 55 },
      { tag: 'ol[data-type="orderedList"]', priority: 55 },
      { tag: 'ul[data-type="orderedList"]', priority: 55 },
      { tag: 'ol[data-type="taskList"]', priority: 55 },
      { tag: 'ul' },
      { tag: 'ol' },
    ];
  },
  renderHTML({ HTMLAttributes }) {
    return ['ul', mergeAttributes({ 'data-list': '' }, HTMLAttributes), 0];
  },
});

export const ListItem = Node.create({
  name: 'listItem',
  content: 'paragraph (paragraph | list | qaBlock | blockquote)*',
  defining: true,
  addAttributes() {
    return {
      marker: {
        default: 'bullet',
        keepOnSplit: true,
        parseHTML: (el: HTMLElement) => {
          const m = el.getAttribute('data-marker');
          if (m !== null) return readMarker(m);
          if (el.getAttribute('data-type') === 'taskItem') return 'task';
          return el.parentElement?.tagName === 'OL' && !el.parentElement.hasAttribute('data-type') ? 'ordered' : 'bullet';
        },
        renderHTML: (a: Record<string, unknown>) => ({ 'data-marker': readMarker(a.marker) }),
      },
      checked: {
        default: false,
        keepOnSplit: false,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-checked') === 'true',
        renderHTML: (a: Record<string, unknown>) =>
          readMarker(a.marker) === 'task' ? { 'data-checked': a.checked === true ? 'true' : 'false' } : {},
      },
      blockTitle: {
        default: null,
        keepOnSplit: false,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-block-title')?.trim() || null,
        renderHTML: (a: Record<string, unknown>) => (a.blockTitle ? { 'data-block-title': a.blockTitle } : {}),
      },
      pinId: {
        default: null,
        keepOnSplit: false,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-pin-id'),
        renderHTML: (a: Record<string, unknown>) => (a.pinId ? { 'data-pin-id': a.pinId } : {}),
      },
    };
  },
  parseHTML() {
    return [{ tag: 'li[data-marker]', priority: 60 }, { tag: 'li[data-type="taskItem"]', priority: 55 }, { tag: 'li' }];
  },
  renderHTML({ node, HTMLAttributes }) {
    if (readMarker(node.attrs.marker) === 'task') {
      const box: Record<string, string> = { type: 'checkbox' };
      if (node.attrs.checked === true) box.checked = 'checked';
      return ['li', HTMLAttributes, ['label', { contenteditable: 'false' }, ['input', box], ['span']], ['div', 0]];
    }
    return ['li', HTMLAttributes, 0];
  },
});

export const CodeBlock = CodeBlockBase.extend({
  addOptions() {
    return { ...this.parent!(), languageClassPrefix: 'language-', HTMLAttributes: {} };
  },
});

export const Table = TableBase;

const divBlock = (name: string, dataType: string, content: string, extraTypes: string[] = []) =>
  Node.create({
    name,
    group: 'block',
    content,
    defining: true,
    parseHTML() {
      return [dataType, ...extraTypes].map((t) => ({ tag: `div[data-type="${t}"]` }));
    },
    renderHTML({ HTMLAttributes }) {
      return ['div', mergeAttributes(HTMLAttributes, { 'data-type': dataType, class: dataType }), 0];
    },
  });

export const RecipeBlock = divBlock('recipeBlock', 'recipe-block', 'paragraph block paragraph', ['algorithm-block']);

export const DecisionBlock = divBlock('decisionBlock', 'decision-block', 'block paragraph paragraph').extend({
  addAttributes() {
    return {
      blockState: {
        default: 'standing',
        parseHTML: (el: HTMLElement) => readBlockState(el.getAttribute('data-block-state')),
        renderHTML: (a: Record<string, unknown>) => ({ 'data-block-state': readBlockState(a.blockState) }),
      },
      blockStateAt: {
        default: null,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-block-state-at'),
        renderHTML: (a: Record<string, unknown>) => (a.blockStateAt ? { 'data-block-state-at': a.blockStateAt } : {}),
      },
    };
  },
});

export const QaBlock = divBlock('qaBlock', 'qa-block', 'qaPair+');
export const QaPair = divBlock('qaPair', 'qa-pair', 'paragraph paragraph').extend({ group: '' });

export const Chart = Node.create<{ view: NodeViewRenderer | null }>({
  name: 'chart',
  group: 'block',
  atom: true,
  selectable: true,
  draggable: true,
  addOptions() {
    return { view: null };
  },
  addAttributes() {
    return {
      kind: {
        default: 'flowchart',
        parseHTML: (el: HTMLElement) => {
          const k = el.getAttribute('data-kind');
          return (CHART_KINDS as readonly (string | null)[]).includes(k) ? k : 'flowchart';
        },
        renderHTML: (a: Record<string, unknown>) => ({ 'data-kind': a.kind }),
      },
      source: {
        default: null,
        parseHTML: (el: HTMLElement) => readChartSource(el.getAttribute('data-source')),
        renderHTML: (a: Record<string, unknown>) => (a.source ? { 'data-source': JSON.stringify(a.source) } : {}),
      },
      size: {
        default: null,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-size'),
        renderHTML: () => ({}),
      },
      width: {
        default: null,
        parseHTML: (el: HTMLElement) => readPixels(el.getAttribute('data-width')),
        renderHTML: (a: Record<string, unknown>) => (readPixels(a.width) ? { 'data-width': String(readPixels(a.width)) } : {}),
      },
      height: {
        default: null,
        parseHTML: (el: HTMLElement) => readPixels(el.getAttribute('data-height')),
        renderHTML: (a: Record<string, unknown>) => (readPixels(a.height) ? { 'data-height': String(readPixels(a.height)) } : {}),
      },
    };
  },
  parseHTML() {
    return [{ tag: 'div[data-type="chart"]' }];
  },
  renderHTML({ node, HTMLAttributes }) {
    return [
      'div',
      mergeAttributes(HTMLAttributes, { 'data-type': 'chart', class: 'chart-block chart-placeholder' }),
      ['span', { class: 'chart-placeholder-glyph' }, [`${SVG_NS} svg`, { ...SVG_ATTRS, class: 'icon', 'data-icon': 'diamond' }, [`${SVG_NS} path`, { d: ICON_PATHS.diamond }]]],
      ['span', { class: 'chart-placeholder-label' }, chartPlaceholderLabel(node.attrs.kind, node.attrs.source)],
    ];
  },
  addNodeView() {
    return this.options.view;
  },
});

export const DayMarker = Node.create({
  name: 'dayMarker',
  group: 'block',
  atom: true,
  selectable: false,
  draggable: false,
  addAttributes() {
    return {
      date: {
        default: null,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-date') ?? el.getAttribute('date'),
        renderHTML: (a: Record<string, unknown>) => ({ 'data-date': a.date, date: a.date }),
      },
      whatMatters: {
        default: '',
        parseHTML: (el: HTMLElement) => el.getAttribute('whatMatters') ?? '',
        renderHTML: (a: Record<string, unknown>) => ({ whatMatters: a.whatMatters }),
      },
    };
  },
  parseHTML() {
    return [{ tag: 'div[data-type="day-marker"]' }];
  },
  renderHTML({ node, HTMLAttributes }) {
    return [
      'div',
      mergeAttributes(HTMLAttributes, { 'data-type': 'day-marker', class: 'day-marker', contenteditable: 'false' }),
      ['span', { class: 'day-marker-date' }, dayMarkerLabel(node.attrs.date)],
      ['span', { class: 'day-marker-sep' }, ' · '],
      ['span', { class: 'day-marker-focus' }, String(node.attrs.whatMatters ?? '')],
    ];
  },
});

export const DateSeparator = Node.create({
  name: 'dateSeparator',
  group: 'block',
  atom: true,
  selectable: false,
  draggable: false,
  addAttributes() {
    return {
      date: textAttr('date'),
      pageId: {
        default: null,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-page-id') ?? el.getAttribute('pageId'),
        renderHTML: (a: Record<string, unknown>) => ({ 'data-page-id': a.pageId, pageId: a.pageId }),
      },
    };
  },
  parseHTML() {
    return [{ tag: 'div[data-type="date-separator"]' }];
  },
  renderHTML({ node, HTMLAttributes }) {
    return [
      'div',
      mergeAttributes(HTMLAttributes, { 'data-type': 'date-separator', class: 'date-separator', contenteditable: 'false' }),
      ['span', { class: 'date-separator-line' }],
      ['span', { class: 'date-separator-text' }, dateSeparatorLabel(node.attrs.date)],
      ['span', { class: 'date-separator-line' }],
    ];
  },
});

export const Attachment = Node.create<{ view: NodeViewRenderer | null }>({
  name: 'attachment',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  draggable: true,
  addOptions() {
    return { view: null };
  },
  addAttributes() {
    return {
      kind: { default: 'file', parseHTML: (el: HTMLElement) => (el.getAttribute('kind') === 'image' ? 'image' : 'file') },
      blob_hash: textAttr('blob_hash'),
      filename: textAttr('filename'),
      mime_type: textAttr('mime_type'),
      size_bytes: {
        default: 0,
        parseHTML: (el: HTMLElement) => {
          const n = Number(el.getAttribute('size_bytes'));
          return Number.isSafeInteger(n) && n >= 0 ? n : 0;
        },
      },
      sync: { default: false, parseHTML: (el: HTMLElement) => el.getAttribute('sync') === 'true' },
      created_at: textAttr('created_at'),
      pinId: {
        default: null,
        keepOnSplit: false,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-pin-id'),
        renderHTML: (a: Record<string, unknown>) => (a.pinId ? { 'data-pin-id': a.pinId } : {}),
      },
      width: textAttr('width'),
      display: { default: 'block', parseHTML: (el: HTMLElement) => (el.getAttribute('display') === 'inline' ? 'inline' : 'block') },
      collapsed: { default: false, parseHTML: (el: HTMLElement) => el.getAttribute('collapsed') === 'true' },
    };
  },
  parseHTML() {
    // A hash names a file under blobs/: anything but 64 lower-case hex is not taken.
    const getAttrs = (el: HTMLElement) => (BLOB_HASH.test(el.getAttribute('blob_hash') ?? '') ? null : false);
    return [
      { tag: 'span[data-type="attachment"]', getAttrs },
      { tag: 'div[data-type="attachment"]', getAttrs },
    ];
  },
  renderHTML({ node, HTMLAttributes }) {
    const attrs = mergeAttributes(HTMLAttributes, { 'data-type': 'attachment' });
    if (node.attrs.kind === 'image') {
      const img: Record<string, string> = {
        'data-blob-hash': String(node.attrs.blob_hash ?? ''),
        'data-display': String(node.attrs.display ?? 'block'),
        alt: String(node.attrs.filename ?? ''),
      };
      if (node.attrs.width) img.style = `width: ${String(node.attrs.width)}`;
      return ['span', attrs, ['img', img]];
    }
    return ['span', attrs];
  },
  addNodeView() {
    return this.options.view;
  },
});

export const LocalImage = Node.create<{ view: NodeViewRenderer | null }>({
  name: 'localImage',
  group: 'inline',
  inline: true,
  atom: true,
  draggable: true,
  addOptions() {
    return { view: null };
  },
  addAttributes() {
    return {
      src: textAttr('src'),
      alt: textAttr('alt'),
      title: textAttr('title'),
      height: textAttr('height'),
      width: {
        default: null,
        parseHTML: (el: HTMLElement) => el.style.width || null,
        renderHTML: (a: Record<string, unknown>) => (a.width ? { style: `width: ${String(a.width)}` } : {}),
      },
      // A file path is never taken from HTML (HTML only arrives by paste):
      // a page must not name a file outside the journal's folders.
      localPath: { default: null, parseHTML: () => null, renderHTML: (a: Record<string, unknown>) => (a.localPath ? { 'data-local-path': a.localPath } : {}) },
      display: {
        default: 'block',
        parseHTML: (el: HTMLElement) => (el.getAttribute('data-display') === 'inline' ? 'inline' : 'block'),
        renderHTML: (a: Record<string, unknown>) => ({ 'data-display': a.display }),
      },
      collapsed: {
        default: false,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-collapsed') === 'true',
        renderHTML: (a: Record<string, unknown>) => (a.collapsed === true ? { 'data-collapsed': 'true' } : {}),
      },
    };
  },
  parseHTML() {
    return [{ tag: 'img[src]', getAttrs: (el: HTMLElement) => (/^\s*data:/i.test(el.getAttribute('src') ?? '') ? false : null) }];
  },
  renderHTML({ HTMLAttributes }) {
    return ['img', HTMLAttributes];
  },
  addNodeView() {
    return this.options.view;
  },
});

const refNode = (name: 'pageRef' | 'pinRef', dataAttr: string, cls: string, arrow: string, idAttr: 'targetId' | 'pinId', idHtml: string) =>
  Node.create<{ view: NodeViewRenderer | null }>({
    name,
    group: 'inline',
    inline: true,
    atom: true,
    selectable: true,
    draggable: false,
    addOptions() {
      return { view: null };
    },
    addAttributes() {
      return {
        [idAttr]: {
          default: null,
          parseHTML: (el: HTMLElement) => el.getAttribute(idHtml),
          renderHTML: (a: Record<string, unknown>) => (a[idAttr] ? { [idHtml]: a[idAttr] } : {}),
        },
        labelSnapshot: {
          default: null,
          parseHTML: (el: HTMLElement) => el.getAttribute('data-snapshot'),
          renderHTML: (a: Record<string, unknown>) => (a.labelSnapshot ? { 'data-snapshot': a.labelSnapshot } : {}),
        },
      };
    },
    parseHTML() {
      return [{ tag: `span[${dataAttr}]` }];
    },
    renderHTML({ node, HTMLAttributes }) {
      return ['span', mergeAttributes(HTMLAttributes, { [dataAttr]: '', class: cls }), arrow + String(node.attrs.labelSnapshot ?? '')];
    },
    renderText({ node }) {
      return arrow + String(node.attrs.labelSnapshot ?? '');
    },
    addNodeView() {
      return this.options.view;
    },
  });

export const PageRef = refNode('pageRef', 'data-page-ref', 'page-ref', '→ ', 'targetId', 'data-target-id');
export const PinRef = refNode('pinRef', 'data-pin-ref', 'pin-ref', '↗ ', 'pinId', 'data-pin-id');
