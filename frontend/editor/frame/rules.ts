// What the editor frame decides, apart from the DOM and the editor: when the
// bubble and the selection pin show, the link field's answers, the list
// marker a button sets, which block handles show, how a revealed block
// follows an edit, the frame's keys, the block sheet's rows, the table
// bar's place and what a touch ends in.
import { safeHref } from '../schema/links';
import { blockActionsFor, type BlockAction } from './actions';
import type { BlockFacts } from './blockOps';

// ---- bubble and selection pin ----

export interface SelectionFacts {
  empty: boolean;
  // A whole node is selected (an image, a board).
  node: boolean;
  // The selection starts inside a code block.
  inCode: boolean;
  // It runs across top-level blocks.
  spans: boolean;
  // to − from
  size: number;
}

/** The formatting bubble shows over a text selection inside one block. */
export function bubbleWanted(sel: SelectionFacts, readOnly: boolean): boolean {
  return !(readOnly || sel.empty || sel.node || sel.inCode || sel.spans);
}

/** The floating pin shows for a selection across blocks, where the bubble does not. */
export function pinButtonWanted(sel: SelectionFacts, o: { coarse: boolean; readOnly: boolean; popupOpen: boolean }): boolean {
  if (o.coarse || o.readOnly || o.popupOpen) return false;
  return !sel.empty && !sel.node && sel.size >= 2 && sel.spans;
}

export type BubbleMode = 'buttons' | 'link-input';

// A bubble placed again keeps its link field; one shown anew starts on its buttons.
export function bubbleModeOnPlace(wasShown: boolean, mode: BubbleMode): BubbleMode {
  return wasShown ? mode : 'buttons';
}

export type LinkChoice = { kind: 'set'; href: string } | { kind: 'unset' } | { kind: 'refuse' };

/** The link field's text: empty removes the link, else only a scheme the webview hands on. */
export function linkChoice(text: string): LinkChoice {
  const t = text.trim();
  if (!t) return { kind: 'unset' };
  const href = safeHref(t);
  return href ? { kind: 'set', href } : { kind: 'refuse' };
}

export function linkKey(key: string): 'apply' | 'close' | null {
  return key === 'Enter' ? 'apply' : key === 'Escape' ? 'close' : null;
}

// A list button sets its marker, or takes the item back to plain when it has it.
export function nextMarker(current: string | null, marker: string): string {
  return current === marker ? 'plain' : marker;
}

// ---- block handles ----

export interface Revealed<B = unknown> {
  block: B;
  top: number;
  canInsert: boolean;
  isBoard: boolean;
  hasContent: boolean;
  alreadyPinned: boolean;
  hasTitleSlot: boolean;
}

type HandleFacts = Pick<Revealed, 'canInsert' | 'isBoard' | 'hasContent'>;

export function handlesShown(h: HandleFacts | null, o: { coarse: boolean; readOnly: boolean; pinShown: boolean }): boolean {
  if (!h || o.pinShown) return false;
  // A touch on an empty line shows nothing: the keyboard is the way in.
  if (o.coarse && h.canInsert && !h.isBoard && !h.hasContent) return false;
  return h.hasContent || (!o.readOnly && (h.canInsert || h.isBoard));
}

export interface HandleButtons {
  insert: boolean;
  pin: boolean;
  copy: boolean;
  delete: boolean;
}

export function handleButtons(h: HandleFacts, readOnly: boolean): HandleButtons {
  return {
    insert: !readOnly && h.canInsert && !h.hasContent,
    pin: h.hasContent,
    copy: h.hasContent && !readOnly,
    delete: (h.hasContent || h.isBoard) && !readOnly,
  };
}

// The board under a fine pointer is marked while its handles show.
export function hoverMarked(isBoard: boolean, coarse: boolean): boolean {
  return isBoard && !coarse;
}

/**
 * The revealed block after an edit, found again as `block` at `top`: the
 * same object when nothing moved; a block whose node changed asks again
 * whether it is kept (a pin stamped into it marks its handle).
 */
export function followed<B extends { pos: number; node: unknown }>(h: Revealed<B>, block: B, top: number, kept: () => boolean): Revealed<B> {
  if (block.node !== h.block.node) return { ...h, block, top, alreadyPinned: h.alreadyPinned || kept() };
  if (top !== h.top || block.pos !== h.block.pos) return { ...h, block, top };
  return h;
}

// ---- keys ----

export type FindMode = 'find' | 'replace';
export type FrameKey = { do: 'quick-pin' } | { do: 'find'; mode: FindMode };

/** The frame's own shortcuts, heard before the editor's: Ctrl/⌘ P, F and H. */
export function capturedKey(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): FrameKey | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const k = e.key.toLowerCase();
  if (k === 'p') return { do: 'quick-pin' };
  if (k === 'f') return { do: 'find', mode: 'find' };
  if (k === 'h') return { do: 'find', mode: 'replace' };
  return null;
}

export function findModeOf(mode: unknown): FindMode {
  return mode === 'replace' ? 'replace' : 'find';
}

// ---- block sheet ----

/** The sheet's rows for a block: the title row only on a writable page. */
export function sheetActions(facts: Pick<BlockFacts, 'isBoard' | 'hasContent' | 'hasTitleSlot' | 'canInsert'>, readOnly: boolean, convertible: boolean): BlockAction[] {
  return blockActionsFor({
    isBoard: facts.isBoard,
    hasTitleSlot: !readOnly && facts.hasTitleSlot,
    canPin: facts.hasContent,
    isEmpty: facts.canInsert && !facts.hasContent,
    canConvert: convertible,
    readOnly,
  });
}

// ---- table bar ----

/**
 * Under the table, as wide as its visible part at least: a wide table
 * scrolls inside the frame and the bar stays in it. Offsets are from the
 * content's box.
 */
export function tableBarPlace(
  table: { left: number; right: number; bottom: number },
  content: { left: number; right: number; top: number },
): { top: number; left: number; width: number } {
  const left = Math.max(0, Math.min(table.left, content.right) - content.left);
  return { top: table.bottom - content.top + 4, left, width: Math.max(0, Math.min(table.right, content.right) - content.left - left) };
}

// ---- touch ----

export interface PressFacts {
  moved: boolean;
  onBlock: boolean;
  // The touch started on the frame's chrome.
  chrome: boolean;
}

/**
 * What a lifted finger ends: a drag drops its block; a still tap on a block,
 * started and lifted off the chrome, marks the block as touched.
 * `upOnChrome` is asked only when it matters (it hit-tests the page).
 */
export function touchEnd(press: PressFacts | null, dragging: boolean, upOnChrome: () => boolean): 'drop' | 'mark' | 'none' {
  if (dragging) return 'drop';
  if (!press || press.moved || !press.onBlock || press.chrome) return 'none';
  return upOnChrome() ? 'none' : 'mark';
}

// A blur on a touch screen hides the handles, unless the touch was on the chrome.
export function blurHidesHandles(coarse: boolean, lastTouchChrome: boolean): boolean {
  return coarse && !lastTouchChrome;
}
