// What the page screen hands the block, insert, table, chart, trail and
// pin sheets. The sheets do their editor work themselves through the
// editor core (the frame's and the slash menu's helpers); the page screen
// supplies the open page's facts, pinning, the shell's sheet slot, the
// toast and page opening.
import type { EditorCore } from '../../../editor/core/editorCore';
import type { ChartOpenRequest } from '../../../editor/blocks/chart';
import type { PageWithLines } from '../../../shell/commands';
import type { Pin } from '../../../views/pins/model';

/** The sheets this folder draws, by the shell's sheet tag. */
export type PhoneSheetTag = 'block-actions' | 'block-convert' | 'insert' | 'table' | 'chart' | 'trail' | 'pin-more';

/** The open page as the sheets need it. */
export interface SheetPage {
  id: string;
  date: string;
  trailId: string | null;
  trailName: string | null;
  // the trail is continuous (the page is its living doc)
  continuous: boolean;
  writable: boolean;
}

/** A top-level block of the open document: the page screen's focused block. */
export interface SheetBlock {
  type: string;
  pos: number;
  isBoard: boolean;
}

/** `block-actions` and `block-convert` open on one block. */
export interface BlockSheetRequest {
  block: SheetBlock;
}

/** `insert` opens with an optional starting search. */
export interface InsertSheetRequest {
  query?: string;
}

/** `chart`: the editor's open request; `blockTitle` wins over `title`. */
export type ChartSheetRequest = ChartOpenRequest & { blockTitle?: string | null };

/** `pin-more`: a pin's further actions, or straight to its unpin question. */
export interface PinMoreRequest {
  pin: Pin;
  confirm: boolean;
}

export interface PhoneSheetContext {
  /** The open page, or null while none is shown. */
  page(): SheetPage | null;
  /** The open page's editor core, or null before it exists. */
  core(): EditorCore | null;
  /** Whether the open document holds nothing (the core's `isEmpty`). */
  isEmpty(): boolean;
  /** Pin ids known to be gone (deleted here, or answered as missing). */
  unpinnedIds(): ReadonlySet<string>;
  /** Whether the block yields a pin proposal (the page screen's pinning rule). */
  canPinBlock(block: SheetBlock): boolean;
  /** Pins the block as the strip's "pin" does, with its toasts. */
  pinBlock(block: SheetBlock): Promise<void>;

  /** Shows the sheet of that tag (the shell keeps one at a time). */
  openSheet(tag: string, request?: unknown): void;
  /** Closes the sheet of that tag when it is the one shown. */
  closeSheet(tag: string): void;

  /** The page toast. */
  toast(text: string): void;
  /** Shows a page (the answer of `get_page` and friends), re-reading its trail. */
  openPage(page: PageWithLines): Promise<void>;
  /** Pushes the trail screen for the trail. */
  pushTrailScreen(trailId: string): void;
  /** A pin changed (`pin`) or is gone (null) after a sheet acted on it. */
  pinChanged(id: string, pin: Pin | null): void;
  /** The shell's log line ("shell: …"). */
  log(text: string): void;
}
