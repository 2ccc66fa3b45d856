// Chart node commands: open the builder, update a chart, insert one.
import { Extension, type Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';
import { CHART_KINDS } from '../schema/names';
import { newChartSource, legacyWidth } from './chartSource';
import { direct } from './direct';

export interface ChartOpenRequest {
  mode: 'create' | 'edit';
  pos?: number;
  kind?: string;
  source?: unknown;
  title?: string | null;
}

export interface ChartAttrs {
  kind?: string;
  source?: unknown;
  size?: string | null;
  width?: number | null;
  height?: number | null;
  blockTitle?: string | null;
}

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    chartCommands: {
      openChartBuilder: (request: ChartOpenRequest) => ReturnType;
      updateChart: (pos: number, attrs: ChartAttrs) => ReturnType;
      insertChart: (attrs: ChartAttrs) => ReturnType;
    };
  }
}

const UPDATABLE = ['kind', 'source', 'size', 'width', 'height', 'blockTitle'] as const;

export function updateChart(editor: Editor, pos: number, attrs: ChartAttrs): boolean {
  const node = editor.state.doc.nodeAt(pos);
  if (!node || node.type.name !== 'chart') return false;
  const next = { ...node.attrs };
  for (const k of UPDATABLE) if (k in attrs) next[k] = attrs[k] as unknown;
  editor.view.dispatch(editor.state.tr.setNodeMarkup(pos, undefined, next));
  return true;
}

export function insertChart(editor: Editor, attrs: ChartAttrs): boolean {
  const { state } = editor;
  const schema = state.schema;
  const kind = (CHART_KINDS as readonly unknown[]).includes(attrs.kind) ? attrs.kind! : 'flowchart';
  const chart = schema.nodes.chart!.create({
    kind,
    source: attrs.source ?? newChartSource(kind as (typeof CHART_KINDS)[number]),
    width: attrs.width ?? null,
    height: attrs.height ?? null,
    blockTitle: attrs.blockTitle ?? null,
  });
  const para = schema.nodes.paragraph!.create();
  const { $from } = state.selection;
  const tr = state.tr;
  let at: number;
  if ($from.depth === 1 && $from.parent.type.name === 'paragraph' && $from.parent.content.size === 0) {
    at = $from.before(1);
    tr.replaceWith(at, $from.after(1), [chart, para]);
  } else {
    tr.insert(state.selection.from, [chart, para]);
    // An insert inside a text block splits it; find where the chart landed.
    at = -1;
    tr.doc.descendants((n, p) => {
      if (at < 0 && n === chart) at = p;
      return at < 0;
    });
    if (at < 0) return false;
  }
  const paraPos = at + chart.nodeSize;
  tr.setSelection(TextSelection.near(tr.doc.resolve(Math.min(paraPos + 1, tr.doc.content.size))));
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

/** A chart with a legacy size and no width takes that width once, size cleared. */
export function legacySizeFix(attrs: Record<string, unknown>): { width: number; size: null } | null {
  if (attrs.width) return null;
  const w = legacyWidth(attrs.size);
  return w === null ? null : { width: w, size: null };
}

export const ChartCommands = (onOpen?: (request: ChartOpenRequest, editor: Editor) => void) =>
  Extension.create({
    name: 'chartCommands',
    addCommands() {
      return {
        openChartBuilder: (request: ChartOpenRequest) => ({ editor }: { editor: Editor }) => {
          if (!onOpen) return false;
          onOpen(request, editor);
          return true;
        },
        updateChart: (pos: number, attrs: ChartAttrs) => direct((e) => updateChart(e, pos, attrs)),
        insertChart: (attrs: ChartAttrs) => direct((e) => insertChart(e, attrs)),
      } as never;
    },
  });
