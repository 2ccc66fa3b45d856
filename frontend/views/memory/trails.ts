// The trail tree as memory needs it, on the trail manager's rules: rows,
// paths, and the set of trails a trail scope covers.
import { descendantIds, trailPath, treeRows, type Trail, type TreeRow } from '../rail/trails';

export { treeRows, type Trail, type TreeRow };

/** The trail and every trail below it. */
export function coveredTrails(id: string, trails: readonly Trail[]): Set<string> {
  return new Set([id, ...descendantIds(id, trails)]);
}

export function pathText(id: string | null | undefined, trails: readonly Trail[]): string {
  return trailPath(id, trails);
}
