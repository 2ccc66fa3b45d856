// The "block" sheet's actions and the copy notices. Plain rules over flags,
// shared by the desktop frame and the phone's block sheet.
import type { IconName } from '../icons/icons';

export type BlockAction = 'pin' | 'copy' | 'title' | 'convert' | 'insert-below' | 'delete';

export interface BlockActionFlags {
  isBoard: boolean;
  hasTitleSlot: boolean;
  canPin: boolean;
  isEmpty: boolean;
  canConvert: boolean;
  readOnly?: boolean;
}

export const ACTION_ROW: Record<BlockAction, { icon: IconName; label: string }> = {
  pin: { icon: 'pin', label: 'pin' },
  copy: { icon: 'copy', label: 'copy' },
  title: { icon: 'title', label: 'title' },
  convert: { icon: 'convert', label: 'convert to…' },
  'insert-below': { icon: 'plus', label: 'insert below' },
  delete: { icon: 'close', label: 'delete' },
};

// Actions a read-only page cannot take.
const WRITES: ReadonlySet<BlockAction> = new Set(['copy', 'insert-below', 'delete', 'convert']);

export function blockActionsFor(flags: BlockActionFlags): BlockAction[] {
  // `hasTitle` was replaced by `hasTitleSlot`; a caller still passing it
  // would silently lose the title row.
  if (flags && Object.prototype.hasOwnProperty.call(flags, 'hasTitle')) {
    throw new TypeError('blockActionsFor: `hasTitle` is retired, pass `hasTitleSlot`');
  }
  const out: BlockAction[] = [];
  if (flags.canPin) out.push('pin', 'copy');
  if (flags.hasTitleSlot) out.push('title');
  if (flags.canConvert) out.push('convert');
  if (flags.isEmpty) out.push('insert-below');
  if (flags.canPin || flags.isBoard) out.push('delete');
  return flags.readOnly ? out.filter((a) => !WRITES.has(a)) : out;
}

export const COPY_FAILED = "couldn't copy block";

// Blocks whose copy is announced as a whole frame.
const FRAME_COPIES: ReadonlySet<string> = new Set(['recipeBlock', 'decisionBlock', 'qaBlock', 'chart', 'codeBlock', 'dayMarker']);

export type CopySource = { from: 'element'; type: string; blockTitle?: string | null } | { from: 'keyboard'; listItem: boolean };

export function copyNotice(src: CopySource): string {
  if (src.from === 'keyboard') return (src.listItem ? 'list item' : 'block') + ' copied. paste anywhere as markdown';
  const framed = FRAME_COPIES.has(src.type) || (src.type === 'list' && !!src.blockTitle);
  return framed ? 'frame copied' : 'block copied';
}
