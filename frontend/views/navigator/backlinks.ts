// The backlinks under the editor: one row per referring page.
import { pageLabel, type LabelPage, type LabelTrail } from '../../editor/blocks/kinds';

export interface BacklinkRow {
  pageId: string;
  label: string;
}

export function backlinkRows(rows: readonly (LabelPage & { page_id: string })[], trails: readonly LabelTrail[]): BacklinkRow[] {
  const seen = new Set<string>();
  const out: BacklinkRow[] = [];
  for (const r of rows) {
    if (!r || typeof r.page_id !== 'string' || seen.has(r.page_id)) continue;
    seen.add(r.page_id);
    out.push({ pageId: r.page_id, label: pageLabel(r, trails) });
  }
  return out;
}
