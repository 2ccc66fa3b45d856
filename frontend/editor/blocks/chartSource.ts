// Chart sources (the structured `source` of a chart node) and the diagram
// text drawn from them. Labels are user text: they are escaped so that no
// label can act as diagram syntax.
import type { ChartKind } from '../schema/names';

export type FlowShape = 'rect' | 'rounded' | 'diamond' | 'circle';
export interface FlowchartSource {
  direction: 'TB' | 'LR';
  nodes: { id: string; label: string; shape: FlowShape }[];
  edges: { from: string; to: string; label: string }[];
}
export interface MindBranch {
  id: string;
  label: string;
  children: MindBranch[];
}
export interface MindmapSource {
  central: string;
  branches: MindBranch[];
}
export interface TimelineSource {
  title: string;
  events: { date: string; label: string; kind: 'event' | 'milestone' }[];
}
export type ChartSource = FlowchartSource | MindmapSource | TimelineSource;

export function newChartSource(kind: ChartKind): ChartSource {
  switch (kind) {
    case 'flowchart':
      return {
        direction: 'TB',
        nodes: [
          { id: 'a', label: '', shape: 'rect' },
          { id: 'b', label: '', shape: 'rect' },
        ],
        edges: [{ from: 'a', to: 'b', label: '' }],
      };
    case 'mindmap':
      return {
        central: '',
        branches: [
          { id: 'b1', label: '', children: [] },
          { id: 'b2', label: '', children: [] },
        ],
      };
    case 'timeline':
      return {
        title: '',
        events: [
          { date: '', label: '', kind: 'event' },
          { date: '', label: '', kind: 'event' },
        ],
      };
  }
}

export const LEGACY_CHART_WIDTH: Readonly<Record<string, number>> = { s: 320, m: 480, l: 640 };

export function legacyWidth(size: unknown): number | null {
  return typeof size === 'string' && size in LEGACY_CHART_WIDTH ? LEGACY_CHART_WIDTH[size]! : null;
}

/** Label text inside diagram syntax. */
export function escapeDiagramText(v: unknown): string {
  if (v === null || v === undefined) return '';
  let s = String(v).trim();
  if (s === '') return ' ';
  s = s.replace(/"/g, '#quot;').replace(/\r\n|\r|\n/g, ' ').replace(/[<>]/g, '');
  return s;
}

export function diagramId(v: unknown): string {
  const s = (v === null || v === undefined ? '' : String(v)).replace(/[^A-Za-z0-9_]/g, '_');
  return s === '' ? 'n' : s;
}

const SHAPES: Record<string, [string, string]> = {
  rect: ['[', ']'],
  rounded: ['(', ')'],
  diamond: ['{', '}'],
  circle: ['((', '))'],
};

function arr<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

function rec(v: unknown): Record<string, unknown> {
  return typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
}

function isBlank(v: unknown): boolean {
  return v === null || v === undefined || String(v).trim() === '';
}

const MIND_SYNTAX = /[()[\]{}]|%%/;

/** The diagram text of a chart; empty when kind or source is missing. */
export function diagramText(kind: unknown, source: unknown): string {
  if (!kind || source === null || source === undefined || typeof source !== 'object') return '';
  const src = rec(source);
  const lines: string[] = [];
  if (kind === 'flowchart') {
    lines.push('flowchart ' + (src.direction === 'LR' ? 'LR' : 'TB'));
    for (const n of arr<unknown>(src.nodes).map(rec)) {
      const [open, close] = SHAPES[String(n.shape)] ?? SHAPES.rect!;
      lines.push(`  ${diagramId(n.id)}${open}"${escapeDiagramText(n.label)}"${close}`);
    }
    for (const e of arr<unknown>(src.edges).map(rec)) {
      const from = diagramId(e.from);
      const to = diagramId(e.to);
      if (isBlank(e.label)) lines.push(`  ${from} --> ${to}`);
      else lines.push(`  ${from} -->|"${escapeDiagramText(e.label)}"| ${to}`);
    }
  } else if (kind === 'mindmap') {
    lines.push('mindmap');
    const central = isBlank(src.central) ? 'idea' : escapeDiagramText(src.central);
    lines.push(`  root(("${central}"))`);
    // Iterative walk: a stored source may nest deeply.
    const stack: { b: Record<string, unknown>; level: number }[] = [];
    const push = (list: unknown, level: number) => {
      const items = arr<unknown>(list).map(rec);
      for (let i = items.length - 1; i >= 0; i--) stack.push({ b: items[i]!, level });
    };
    push(src.branches, 1);
    while (stack.length) {
      const { b, level } = stack.pop()!;
      const label = escapeDiagramText(b.label);
      const indent = ' '.repeat(2 * (level + 1));
      lines.push(MIND_SYNTAX.test(label) ? `${indent}${diagramId(b.id)}["${label}"]` : indent + label);
      push(b.children, level + 1);
    }
  } else if (kind === 'timeline') {
    lines.push('timeline');
    if (!isBlank(src.title)) lines.push('  title ' + escapeDiagramText(src.title));
    const colon = (s: string) => s.replace(/:/g, '#58;');
    for (const e of arr<unknown>(src.events).map(rec)) {
      if (isBlank(e.date) && isBlank(e.label)) continue;
      const date = isBlank(e.date) ? '·' : colon(escapeDiagramText(e.date));
      const star = e.kind === 'milestone' ? '★ ' : '';
      lines.push(`  ${date} : ${star}${colon(escapeDiagramText(e.label))}`);
    }
  } else {
    return '';
  }
  return lines.join('\n');
}

const KIND_LABEL: Record<string, [string, string, string]> = {
  flowchart: ['flowchart', 'node', 'nodes'],
  mindmap: ['mind map', 'branch', 'branches'],
  timeline: ['timeline', 'event', 'events'],
};

/** The placeholder label written for a chart in HTML. */
export function chartPlaceholderLabel(kind: unknown, source: unknown): string {
  const k = KIND_LABEL[String(kind)] ?? KIND_LABEL.flowchart!;
  if (source === null || source === undefined || typeof source !== 'object') return k[0];
  const src = rec(source);
  const list = kind === 'mindmap' ? src.branches : kind === 'timeline' ? src.events : src.nodes;
  const n = arr(list).length;
  return `${k[0]} · ${n} ${n === 1 ? k[1] : k[2]}`;
}
