// The chart builder's rules, free of the dialog: opening, kinds, validity,
// saving, and every edit of the three source shapes. Each edit answers a
// new source; the one it was given is left as it was.
import type { IconName } from '../icons/icons';
import type { ChartKind } from '../schema/names';
import {
  newChartSource,
  type ChartSource,
  type FlowchartSource,
  type FlowShape,
  type MindBranch,
  type MindmapSource,
  type TimelineSource,
} from '../blocks/chartSource';
import type { ChartOpenRequest } from '../blocks/chart';

export const BUILDER_KINDS: readonly { value: ChartKind; label: string }[] = [
  { value: 'flowchart', label: 'flowchart' },
  { value: 'mindmap', label: 'mind map' },
  { value: 'timeline', label: 'timeline' },
];
// `glyph` is kept for the phone's chart forms; the desktop builder draws `icon`.
export const SHAPES: readonly { value: FlowShape; icon: IconName; glyph: string; name: string }[] = [
  { value: 'rect', icon: 'rect', glyph: '▭', name: 'rectangle' },
  { value: 'rounded', icon: 'rounded', glyph: '▢', name: 'rounded' },
  { value: 'diamond', icon: 'diamond', glyph: '◇', name: 'diamond' },
  { value: 'circle', icon: 'circle', glyph: '○', name: 'circle' },
];
export const SAVE_HINT = 'every event needs a date';

export interface BuilderState {
  kind: ChartKind;
  source: ChartSource;
  title: string;
}
export interface SaveResult {
  kind: ChartKind;
  source: ChartSource;
  blockTitle: string | null;
}

const KINDS: readonly string[] = ['flowchart', 'mindmap', 'timeline'];
// Sources are JSON; a JSON copy also takes the reactive proxies the dialog holds.
const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export function openBuilder(req: Pick<ChartOpenRequest, 'kind' | 'source' | 'title'>): BuilderState {
  const kind = (KINDS.includes(String(req.kind)) ? req.kind : 'flowchart') as ChartKind;
  const source = isObject(req.source) && Object.keys(req.source).length > 0 ? (copy(req.source) as unknown as ChartSource) : newChartSource(kind);
  return { kind, source, title: typeof req.title === 'string' ? req.title.trim() : '' };
}

/** Another kind starts from its new-chart source; what was built is dropped. */
export function switchKind(s: BuilderState, kind: ChartKind): BuilderState {
  return kind === s.kind ? s : { ...s, kind, source: newChartSource(kind) };
}

export function isValid(kind: ChartKind, source: ChartSource): boolean {
  if (kind !== 'timeline') return true;
  const events = (source as TimelineSource).events ?? [];
  return events.every((e) => typeof e.date === 'string' && e.date.trim() !== '');
}

export function saveResult(s: BuilderState): SaveResult | null {
  if (!isValid(s.kind, s.source)) return null;
  const title = s.title.trim();
  return { kind: s.kind, source: copy(s.source), blockTitle: title || null };
}

function usedIds(source: ChartSource): Set<string> {
  const ids = new Set<string>();
  const src = source as Partial<FlowchartSource & MindmapSource>;
  for (const n of src.nodes ?? []) ids.add(String(n.id));
  const walk = (list: MindBranch[] | undefined) => {
    for (const b of list ?? []) {
      ids.add(String(b.id));
      walk(b.children);
    }
  };
  walk(src.branches);
  return ids;
}

/**
 * A new id: the prefix and the time in milliseconds, moved on to the next
 * millisecond not in use, so two adds in one millisecond (or a stopped
 * clock) never give two nodes one id.
 */
export function mintId(prefix: 'n' | 'b', source: ChartSource, now: number = Date.now()): string {
  const used = usedIds(source);
  let t = Math.floor(now);
  while (used.has(prefix + t)) t++;
  return prefix + t;
}

// ---- flowchart ----

type Flow = FlowchartSource;

export function setDirection(src: Flow, direction: 'TB' | 'LR'): Flow {
  return { ...copy(src), direction };
}

export function addNode(src: Flow, now?: number): Flow {
  const out = copy(src);
  out.nodes.push({ id: mintId('n', src, now), label: '', shape: 'rect' });
  return out;
}

export function setNode(src: Flow, id: string, patch: Partial<{ label: string; shape: FlowShape }>): Flow {
  const out = copy(src);
  const n = out.nodes.find((x) => x.id === id);
  if (n) Object.assign(n, patch);
  return out;
}

/** Removing a node removes every edge from or to it. */
export function removeNode(src: Flow, id: string): Flow {
  const out = copy(src);
  out.nodes = out.nodes.filter((n) => n.id !== id);
  out.edges = out.edges.filter((e) => e.from !== id && e.to !== id);
  return out;
}

/** Edges leaving a node, in edge order, with their index in the edge list. */
export function edgesFrom(src: Flow, id: string): { index: number; to: string; label: string }[] {
  return src.edges.flatMap((e, index) => (e.from === id ? [{ index, to: e.to, label: e.label }] : []));
}

export function nodeLabel(src: Flow, id: string): string {
  const label = src.nodes.find((n) => n.id === id)?.label.trim() ?? '';
  return label || '(empty)';
}

export function chipText(src: Flow, edge: { to: string; label: string } | null): string {
  if (!edge) return '+ connect';
  const label = edge.label.trim();
  return nodeLabel(src, edge.to) + (label ? ' · ' + label : '');
}

/** Targets a node may connect to: every other node. */
export function targetsFor(src: Flow, from: string): { id: string; label: string }[] {
  return src.nodes.filter((n) => n.id !== from).map((n) => ({ id: n.id, label: nodeLabel(src, n.id) }));
}

/** Saves a connection: the edge at `index`, or a new one when null. */
export function saveEdge(src: Flow, index: number | null, from: string, to: string, label: string): Flow {
  if (!to || to === from || !src.nodes.some((n) => n.id === to)) return src;
  const out = copy(src);
  if (index === null || !out.edges[index]) out.edges.push({ from, to, label });
  else Object.assign(out.edges[index]!, { to, label });
  return out;
}

export function removeEdge(src: Flow, index: number): Flow {
  const out = copy(src);
  out.edges.splice(index, 1);
  return out;
}

// ---- mind map ----
// A branch is named by its path: the indices from the top level down.

type Mind = MindmapSource;

function listAt(branches: MindBranch[], parentPath: number[]): MindBranch[] | null {
  let list = branches;
  for (const i of parentPath) {
    const b = list[i];
    if (!b) return null;
    list = b.children;
  }
  return list;
}

export function setCentral(src: Mind, central: string): Mind {
  return { ...copy(src), central };
}

export function setBranchLabel(src: Mind, path: number[], label: string): Mind {
  const out = copy(src);
  const list = listAt(out.branches, path.slice(0, -1));
  const b = list?.[path[path.length - 1]!];
  if (b) b.label = label;
  return out;
}

export function addBranch(src: Mind, now?: number): Mind {
  const out = copy(src);
  out.branches.push({ id: mintId('b', src, now), label: '', children: [] });
  return out;
}

export function addChild(src: Mind, path: number[], now?: number): Mind {
  const out = copy(src);
  const list = listAt(out.branches, path.slice(0, -1));
  const b = list?.[path[path.length - 1]!];
  if (b) b.children.push({ id: mintId('b', src, now), label: '', children: [] });
  return out;
}

export function removeBranch(src: Mind, path: number[]): Mind {
  const out = copy(src);
  const list = listAt(out.branches, path.slice(0, -1));
  if (list) list.splice(path[path.length - 1]!, 1);
  return out;
}

/** Enter: an empty sibling right after the branch; answers the new path. */
export function insertSibling(src: Mind, path: number[], now?: number): { source: Mind; path: number[] } {
  const out = copy(src);
  const list = listAt(out.branches, path.slice(0, -1));
  if (!list) return { source: src, path };
  const at = path[path.length - 1]! + 1;
  list.splice(at, 0, { id: mintId('b', src, now), label: '', children: [] });
  return { source: out, path: [...path.slice(0, -1), at] };
}

/** Tab: the last child of its previous sibling; nothing for a first sibling. */
export function indentBranch(src: Mind, path: number[]): { source: Mind; path: number[] } {
  const i = path[path.length - 1]!;
  if (i === 0) return { source: src, path };
  const out = copy(src);
  const list = listAt(out.branches, path.slice(0, -1));
  if (!list || !list[i] || !list[i - 1]) return { source: src, path };
  const [b] = list.splice(i, 1);
  const prev = list[i - 1]!;
  prev.children.push(b!);
  return { source: out, path: [...path.slice(0, -1), i - 1, prev.children.length - 1] };
}

/** Shift+Tab: out to its parent's level, right after its parent; nothing at the top. */
export function outdentBranch(src: Mind, path: number[]): { source: Mind; path: number[] } {
  if (path.length < 2) return { source: src, path };
  const out = copy(src);
  const parentPath = path.slice(0, -1);
  const list = listAt(out.branches, parentPath);
  const outer = listAt(out.branches, parentPath.slice(0, -1));
  const i = path[path.length - 1]!;
  if (!list || !outer || !list[i]) return { source: src, path };
  const [b] = list.splice(i, 1);
  const at = parentPath[parentPath.length - 1]! + 1;
  outer.splice(at, 0, b!);
  return { source: out, path: [...parentPath.slice(0, -1), at] };
}

// ---- timeline ----

type Line = TimelineSource;

export function setTimelineTitle(src: Line, title: string): Line {
  return { ...copy(src), title };
}

export function addEvent(src: Line): Line {
  const out = copy(src);
  out.events.push({ date: '', label: '', kind: 'event' });
  return out;
}

export function setEvent(src: Line, i: number, patch: Partial<{ date: string; label: string }>): Line {
  const out = copy(src);
  if (out.events[i]) Object.assign(out.events[i]!, patch);
  return out;
}

export function toggleMilestone(src: Line, i: number): Line {
  const out = copy(src);
  const e = out.events[i];
  if (e) e.kind = e.kind === 'milestone' ? 'event' : 'milestone';
  return out;
}

export function removeEvent(src: Line, i: number): Line {
  const out = copy(src);
  out.events.splice(i, 1);
  return out;
}

/** Drops the event at `from` onto the row at `to`, taking that row's place. */
export function moveEvent(src: Line, from: number, to: number): Line {
  if (from === to || !src.events[from] || !src.events[to]) return src;
  const out = copy(src);
  const [e] = out.events.splice(from, 1);
  out.events.splice(to, 0, e!);
  return out;
}
