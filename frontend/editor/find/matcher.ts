// Pure rules of find in page: where a query matches, which match may be
// active, and what the count says. No editor state, no DOM.
import type { Node as PMNode } from '@tiptap/pm/model';

export interface FindRange {
  from: number;
  to: number;
}

const SYNTAX = /[.*+?^${}()|[\]\\/]/g;

/**
 * The query as a pattern that compares code point by code point under
 * simple case folding. Lower-casing both sides instead would change lengths
 * ("İ" lower-cases to two code units) and shift every offset after it.
 */
export function queryPattern(query: string): RegExp | null {
  if (query === '') return null;
  return new RegExp(query.replace(SYNTAX, '\\$&'), 'giu');
}

/** [start, end) offsets in code units of each match in one text, left to right, never overlapping. */
export function matchesInText(text: string, query: string): [number, number][] {
  const re = queryPattern(query);
  if (!re) return [];
  const out: [number, number][] = [];
  for (let m = re.exec(text); m; m = re.exec(text)) {
    out.push([m.index, m.index + m[0].length]);
    // A pattern of a non-empty query never matches empty, so lastIndex moves on.
  }
  return out;
}

/** Matches inside each text node of the document on its own; none spans two nodes. */
export function findMatches(doc: PMNode, query: string): FindRange[] {
  if (query === '') return [];
  const out: FindRange[] = [];
  doc.descendants((node, pos) => {
    if (!node.isText) return true;
    for (const [a, b] of matchesInText(node.text ?? '', query)) out.push({ from: pos + a, to: pos + b });
    return false;
  });
  return out;
}

/** A match lying inside a range that a replacement put there. */
export function isReplacement(m: FindRange, inserted: readonly FindRange[]): boolean {
  return inserted.some((r) => r.from <= m.from && m.to <= r.to);
}

/** The first match that may be active starting at or after `at`, else the first that may be, else -1. */
export function pickActive(matches: readonly FindRange[], inserted: readonly FindRange[], at = 0): number {
  let first = -1;
  for (let i = 0; i < matches.length; i++) {
    if (isReplacement(matches[i]!, inserted)) continue;
    if (first < 0) first = i;
    if (matches[i]!.from >= at) return i;
  }
  return first;
}

/** The active index after the matches were searched again: kept, clamped, never a replacement. */
export function keepActive(prev: number, matches: readonly FindRange[], inserted: readonly FindRange[]): number {
  if (matches.length === 0) return -1;
  const clamped = Math.min(Math.max(prev, 0), matches.length - 1);
  if (!isReplacement(matches[clamped]!, inserted)) return clamped;
  return stepActive(clamped, 1, matches, inserted);
}

/** One step forward (+1) or back (-1) with wrap-around, over the matches that may be active. */
export function stepActive(from: number, dir: 1 | -1, matches: readonly FindRange[], inserted: readonly FindRange[]): number {
  const n = matches.length;
  if (n === 0) return -1;
  let i = from < 0 ? (dir === 1 ? -1 : 0) : from;
  for (let k = 0; k < n; k++) {
    i = (i + dir + n) % n;
    if (!isReplacement(matches[i]!, inserted)) return i;
  }
  return -1;
}

/** Moves a kept range through a change; a range that vanished is dropped. */
export function mapRanges(ranges: readonly FindRange[], map: (pos: number, assoc: number) => number): FindRange[] {
  const out: FindRange[] = [];
  for (const r of ranges) {
    const from = map(r.from, 1);
    const to = map(r.to, -1);
    if (from < to) out.push({ from, to });
  }
  return out;
}

/** The text of the find count. */
export function countLabel(query: string, total: number, activeIdx: number): string {
  if (query === '') return '';
  if (total === 0) return 'no matches';
  if (activeIdx >= 0) return `${activeIdx + 1} of ${total}`;
  return total === 1 ? '1 match' : `${total} matches`;
}

/** The find bar's seed from a selection: used only when shorter than 60 characters. */
export const SEED_LIMIT = 60;
export function seedFromSelection(text: string): string | null {
  const t = text.trim();
  return t !== '' && Array.from(t).length < SEED_LIMIT ? t : null;
}
