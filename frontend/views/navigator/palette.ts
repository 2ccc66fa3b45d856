// The command palette's rows: a few page commands, then pages found by
// mention search, each labelled by its trail path.
import { trailPath, type LabelTrail } from '../../editor/blocks/kinds';

export type PaletteAction = 'copy-link' | 'rename' | 'delete' | 'lock';

export interface CommandRow {
  kind: 'command';
  action: PaletteAction;
  words: string[];
  label: string;
}
export interface PageRow {
  kind: 'page';
  pageId: string;
  label: string;
  context: string;
  title: string;
}
export type PaletteRow = CommandRow | PageRow;

export interface MentionLike {
  page_id: string;
  date: string;
  what_matters_now?: string | null;
  lineage_id?: string | null;
  lineage_mode?: string | null;
}
export interface PaletteTrail extends LabelTrail {
  mode?: string | null;
}

export const MIN_COMMAND_QUERY = 2;

export function commandRows(
  query: string,
  o: { canCopyLink: boolean; trail: { id: string; name: string } | null; canLock?: boolean },
): CommandRow[] {
  const q = query.trim().toLowerCase();
  if (q.length < MIN_COMMAND_QUERY) return [];
  const all: CommandRow[] = [];
  if (o.canCopyLink) all.push({ kind: 'command', action: 'copy-link', words: ['copy', 'link'], label: 'copy link to this page' });
  if (o.trail) {
    all.push({ kind: 'command', action: 'rename', words: ['rename', 'trail'], label: `rename trail “${o.trail.name}”…` });
    all.push({ kind: 'command', action: 'delete', words: ['delete', 'trail'], label: `delete trail “${o.trail.name}”…` });
  }
  if (o.canLock) all.push({ kind: 'command', action: 'lock', words: ['lock', 'now'], label: 'lock now' });
  return all.filter((c) => c.words.some((w) => w.startsWith(q)));
}

/** Long paths keep their first name and their last two. */
function shorten(names: string[]): string[] {
  return names.length > 3 ? [names[0]!, '…', names[names.length - 2]!, names[names.length - 1]!] : names;
}

export function pageContext(row: MentionLike, trails: readonly PaletteTrail[]): { context: string; title: string } {
  const focus = (row.what_matters_now ?? '').trim();
  const path = trailPath(row.lineage_id, trails);
  if (path.length === 0) return focus === '' ? { context: '', title: row.date } : { context: row.date, title: focus };
  const mode = row.lineage_mode ?? trails.find((t) => t.id === row.lineage_id)?.mode;
  const names = shorten(path);
  if (mode === 'continuous') return { context: names.slice(0, -1).join(' › '), title: names[names.length - 1]! };
  return { context: names.join(' › '), title: focus || row.date };
}

export function pageRows(rows: readonly MentionLike[], trails: readonly PaletteTrail[]): PageRow[] {
  const seen = new Set<string>();
  const out: PageRow[] = [];
  for (const r of rows) {
    if (seen.has(r.page_id)) continue;
    seen.add(r.page_id);
    const { context, title } = pageContext(r, trails);
    out.push({ kind: 'page', pageId: r.page_id, context, title, label: context ? `${context} › ${title}` : title });
  }
  return out;
}

/** Arrow keys wrap around the rows. */
export function moveSelection(sel: number, by: number, count: number): number {
  if (count === 0) return 0;
  return (((sel + by) % count) + count) % count;
}

/** A selection past the end of a shrunk list returns to the first row. */
export function keepSelection(sel: number, count: number): number {
  return sel >= count ? 0 : sel;
}
