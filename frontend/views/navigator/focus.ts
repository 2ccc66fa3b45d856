// A page of the shown date as the page view lists it.
export interface FocusEntry {
  id: string;
  date: string;
  page_number: number;
  what_matters_now: string | null;
  is_open: unknown;
  lineage_id: string | null;
  created_at: string;
  isContinuousCanonical?: boolean;
}

/** What the navigator itself reads of an entry; callbacks get the caller's own entries back. */
export type NavEntry = Pick<FocusEntry, 'id' | 'page_number'> & { what_matters_now?: string | null };
