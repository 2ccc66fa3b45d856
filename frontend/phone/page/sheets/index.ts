// The page's block, insert, table, chart, trail and pin sheets. Mount them
// all with `PageSheets` (open tag and its request), or one by one.
import type { PhoneSheetContext, BlockSheetRequest, InsertSheetRequest, ChartSheetRequest, PinMoreRequest } from './context';

export type {
  PhoneSheetContext,
  PhoneSheetTag,
  SheetPage,
  SheetBlock,
  BlockSheetRequest,
  InsertSheetRequest,
  ChartSheetRequest,
  PinMoreRequest,
} from './context';

export { default as PageSheets } from './PageSheets.svelte';
export { default as BlockActionsSheet } from './BlockActionsSheet.svelte';
export { default as TurnIntoSheet } from './TurnIntoSheet.svelte';
export { default as InsertSheet } from './InsertSheet.svelte';
export { default as TableSheet } from './TableSheet.svelte';
export { default as ChartSheet } from './ChartSheet.svelte';
export { default as TrailSheet } from './TrailSheet.svelte';
export { default as PinMoreSheet } from './PinMoreSheet.svelte';

// Whether a sheet has anything to offer for a block (it does not open otherwise).
export { actionRowsFor, turnRowsFor } from './blockSheets';

export const PAGE_SHEET_TAGS = ['block-actions', 'block-convert', 'insert', 'table', 'chart', 'trail', 'pin-more'] as const;

export interface PageSheetsProps {
  ctx: PhoneSheetContext;
  open: string | null;
  request?: unknown;
}
export interface SheetProps<R> {
  ctx: PhoneSheetContext;
  open: boolean;
  request: R | null;
}
export type BlockActionsSheetProps = SheetProps<BlockSheetRequest>;
export type TurnIntoSheetProps = SheetProps<BlockSheetRequest>;
export type InsertSheetProps = SheetProps<InsertSheetRequest>;
export type TableSheetProps = { ctx: PhoneSheetContext; open: boolean };
export type ChartSheetProps = SheetProps<ChartSheetRequest>;
export type TrailSheetProps = { ctx: PhoneSheetContext; open: boolean };
export type PinMoreSheetProps = SheetProps<PinMoreRequest>;
