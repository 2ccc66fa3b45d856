// The trail list as the trail manager shows it: tree rows, paths, the
// candidates of move, fold and delete, the create rule, the Escape order and
// the texts of the trail commands' failure codes. Pure; the phone screens
// reuse it.

import { failureCode } from '../../shell/call';
import type { LocalFailureCode } from '../../shell/commands.gen';
import type { TrailRow as Trail } from '../../shell/commands';

// Under the name its many readers already use.
export type { Trail };

export interface TreeRow<T extends Trail = Trail> {
  trail: T;
  depth: number;
  hasChildren: boolean;
  childCount: number;
  // ids of the rows above it, outermost first
  ancestors: string[];
}

export const PATH_SEPARATOR = ' › ';
export const MAX_ROWS = 15;

export const isContinuous = (t: { mode?: string | null } | null | undefined) => t?.mode === 'continuous';

function childrenByParent<T extends Trail>(trails: readonly T[]): Map<string | null, T[]> {
  const ids = new Set(trails.map((t) => t.id));
  const kids = new Map<string | null, T[]>();
  for (const t of trails) {
    const parent = t.parent_id ?? null;
    if (parent !== null && !ids.has(parent)) continue;
    const list = kids.get(parent) ?? [];
    list.push(t);
    kids.set(parent, list);
  }
  return kids;
}

/** Top-level trails in list order, each followed depth first by its children in list order. */
export function treeRows<T extends Trail>(trails: readonly T[]): TreeRow<T>[] {
  const kids = childrenByParent(trails);
  const rows: TreeRow<T>[] = [];
  const seen = new Set<string>();
  const stack: { t: T; depth: number; ancestors: string[] }[] = [...(kids.get(null) ?? [])]
    .reverse()
    .map((t) => ({ t, depth: 0, ancestors: [] }));
  while (stack.length) {
    const { t, depth, ancestors } = stack.pop()!;
    if (seen.has(t.id)) continue;
    seen.add(t.id);
    const mine = kids.get(t.id) ?? [];
    rows.push({ trail: t, depth, hasChildren: mine.length > 0, childCount: mine.length, ancestors });
    const below = [...ancestors, t.id];
    for (let i = mine.length - 1; i >= 0; i--) stack.push({ t: mine[i]!, depth: depth + 1, ancestors: below });
  }
  return rows;
}

/** Names from the top-level trail down, joined with " › "; "" for a trail not listed. */
export function trailPath(trailId: string | null | undefined, trails: readonly Trail[]): string {
  const byId = new Map(trails.map((t) => [t.id, t]));
  const names: string[] = [];
  const seen = new Set<string>();
  let cur = trailId ? byId.get(trailId) : undefined;
  while (cur && !seen.has(cur.id)) {
    seen.add(cur.id);
    names.push(cur.name);
    cur = cur.parent_id ? byId.get(cur.parent_id) : undefined;
  }
  return names.reverse().join(PATH_SEPARATOR);
}

/** Every trail below the given one (children, their children, ...). */
export function descendantIds(trailId: string, trails: readonly Trail[]): Set<string> {
  const out = new Set<string>();
  const kids = new Map<string, string[]>();
  for (const t of trails) if (t.parent_id) kids.set(t.parent_id, [...(kids.get(t.parent_id) ?? []), t.id]);
  const stack = [...(kids.get(trailId) ?? [])];
  while (stack.length) {
    const id = stack.pop()!;
    if (out.has(id) || id === trailId) continue;
    out.add(id);
    stack.push(...(kids.get(id) ?? []));
  }
  return out;
}

/**
 * The rows the manager lists: with an empty query those whose every ancestor
 * is expanded; with a query every row whose name holds it (as typed,
 * ignoring case), at any depth. At most 15.
 */
export function listedRows<T extends Trail>(rows: readonly TreeRow<T>[], query: string, expanded: ReadonlySet<string>): TreeRow<T>[] {
  const q = query.toLowerCase();
  const out =
    query === ''
      ? rows.filter((r) => r.ancestors.every((a) => expanded.has(a)))
      : rows.filter((r) => r.trail.name.toLowerCase().includes(q));
  return out.slice(0, MAX_ROWS);
}

/** The create line shows for a non-blank query that no tree row matches. */
export function offersCreate(rows: readonly TreeRow[], query: string): boolean {
  if (query.trim() === '') return false;
  const q = query.toLowerCase();
  return !rows.some((r) => r.trail.name.toLowerCase().includes(q));
}

/** One row the search field's arrows move through: a trail, or "no trail" (null). */
export interface Choice {
  id: string | null;
  name: string;
}

/**
 * The row marked before any arrow key: none for a blank query, else the
 * trail of exactly the typed name (ignoring case and outer spaces), else the
 * first row listed.
 */
export function typedMark(choices: readonly Choice[], query: string): number {
  const q = query.trim().toLowerCase();
  if (q === '' || choices.length === 0) return -1;
  const exact = choices.findIndex((c) => c.id !== null && c.name.toLowerCase() === q);
  return exact >= 0 ? exact : 0;
}

/** ↓ (1) or ↑ (-1) from the marked row, wrapping; from none, the first or the last. */
export function stepMark(marked: number, dir: 1 | -1, count: number): number {
  if (count <= 0) return -1;
  if (marked < 0 || marked >= count) return dir === 1 ? 0 : count - 1;
  return (marked + dir + count) % count;
}

export interface Target {
  id: string | null;
  label: string;
}

/** Move under…: "(top level)" and every trail but the trail and those below it, by path. */
export function moveTargets(trailId: string, trails: readonly Trail[]): Target[] {
  const below = descendantIds(trailId, trails);
  return [
    { id: null, label: '(top level)' },
    ...trails.filter((t) => t.id !== trailId && !below.has(t.id)).map((t) => ({ id: t.id, label: trailPath(t.id, trails) })),
  ];
}

/** Fold into…: every trail but the source, those below it and every continuous trail, by path. */
export function foldTargets(trailId: string, trails: readonly Trail[]): Target[] {
  const below = descendantIds(trailId, trails);
  return trails
    .filter((t) => t.id !== trailId && !below.has(t.id) && !isContinuous(t))
    .map((t) => ({ id: t.id, label: trailPath(t.id, trails) }));
}

/** Delete's "move pages to": every other trail, by name. */
export function deleteTargets(trailId: string, trails: readonly Trail[]): Target[] {
  return trails.filter((t) => t.id !== trailId).map((t) => ({ id: t.id, label: t.name }));
}

/** Names are quoted in straight double quotes in the manager's texts. */
export const quoted = (name: string) => `"${name}"`;

const CODE_TEXT: Partial<Record<LocalFailureCode, string>> = {
  lineage_name_empty: 'name cannot be empty',
  lineage_not_found: 'trail no longer exists',
  parent_not_found: 'target trail no longer exists',
  target_not_found: 'target trail no longer exists',
  cannot_self_parent: 'cannot move under itself',
  cannot_move_under_descendant: 'cannot move under its own descendant',
  cannot_fold_into_self: 'cannot fold into itself',
  cannot_fold_into_descendant: 'cannot fold into its own descendant',
  cannot_fold_continuous_into_continuous:
    'both trails own a single living document. delete one first or move pages individually.',
  cannot_fold_discrete_into_continuous: 'cannot fold a discrete trail into a continuous one',
};

/** A failure as text: commands reject with a string; anything else is read as well as it can be. */
export function failureText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/** The text the manager shows for a failed trail command, by its code; `name` fills lineage_name_taken. */
export function trailErrorText(err: unknown, name = ''): string {
  const code = failureCode(err);
  if (code === 'lineage_name_taken') return `a trail named ${quoted(name)} already exists`;
  return (code !== null && CODE_TEXT[code as LocalFailureCode]) || failureText(err);
}

export interface ManagerLayers {
  renaming: boolean;
  moving: boolean;
  folding: boolean;
  deleting: boolean;
  menuOpen: boolean;
  pickerOpen: boolean;
}
export type EscapeTarget = 'rename' | 'move' | 'fold' | 'delete' | 'menu' | 'picker' | 'manager';

/** What Escape in the search field closes: the innermost open thing, else the manager. */
export function escapeTarget(l: ManagerLayers): EscapeTarget {
  if (l.renaming) return 'rename';
  if (l.moving) return 'move';
  if (l.folding) return 'fold';
  if (l.deleting) return 'delete';
  if (l.menuOpen) return 'menu';
  if (l.pickerOpen) return 'picker';
  return 'manager';
}

/** The rename outcome before any command: nothing to do, or the trimmed name to send. */
export function renameChoice(oldName: string, typed: string): { kind: 'same' } | { kind: 'send'; name: string } {
  const name = typed.trim();
  return name === oldName ? { kind: 'same' } : { kind: 'send', name };
}
