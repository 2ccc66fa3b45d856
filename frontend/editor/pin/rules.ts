// What a pin from the editor holds: its category, content and title, read
// from the block's JSON; whether the trail already holds it; where the pin
// popup goes; the toast texts.
import type { NodeJSON } from '../schema/json';

export type PinCategory = 'note' | 'board' | 'file';

export const BOARD_TYPES: ReadonlySet<string> = new Set([
  'list',
  'blockquote',
  'qaBlock',
  'recipeBlock',
  'decisionBlock',
  'table',
  'chart',
  'codeBlock',
]);

export const TEXT = {
  nothing: 'nothing to pin',
  already: 'already pinned',
  alreadyArm: 'already pinned. press again to unpin',
  unpinned: 'unpinned',
  unpinFailed: 'could not unpin',
  partPinned: 'part of this is already pinned. unpin it first, or select around it.',
} as const;

export function cut(text: string, n: number): string {
  return [...text].slice(0, n).join('');
}

export function pinnedToast(title: string): string {
  const chars = [...title];
  return 'pinned · ' + chars.slice(0, 40).join('') + (chars.length > 40 ? '…' : '');
}

function blockTextJoined(node: NodeJSON): string {
  // Text of textblocks, joined by a space.
  const out: string[] = [];
  const stack: NodeJSON[] = [node];
  while (stack.length) {
    const n = stack.pop()!;
    if (isTextblock(n)) {
      const t = inlineText(n);
      if (t) out.push(t);
      continue;
    }
    const kids = n.content ?? [];
    for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]!);
  }
  return out.join(' ').trim();
}

function isTextblock(n: NodeJSON): boolean {
  return n.type === 'paragraph' || n.type === 'heading' || n.type === 'codeBlock';
}

function inlineText(n: NodeJSON): string {
  return (n.content ?? []).map((c) => (c.type === 'text' ? (c.text ?? '') : c.type === 'hardBreak' ? ' ' : '')).join('');
}

export function plainText(node: NodeJSON): string {
  return blockTextJoined(node);
}

// The attachments a block holds, in order.
export function attachmentsIn(node: NodeJSON): NodeJSON[] {
  const out: NodeJSON[] = [];
  const stack: NodeJSON[] = [node];
  while (stack.length) {
    const n = stack.pop()!;
    if (n.type === 'attachment') out.push(n);
    const kids = n.content ?? [];
    for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]!);
  }
  return out;
}

// The node is an attachment, or its only child is.
export function soleAttachment(node: NodeJSON): NodeJSON | null {
  if (node.type === 'attachment') return node;
  const kids = node.content ?? [];
  return kids.length === 1 && kids[0]!.type === 'attachment' ? kids[0]! : null;
}

export function categoryOf(node: NodeJSON): PinCategory {
  if (soleAttachment(node)) return 'file';
  if (BOARD_TYPES.has(node.type)) return 'board';
  return 'note';
}

export function docContent(nodes: NodeJSON[]): string {
  return JSON.stringify({ type: 'doc', content: nodes });
}

const attr = (n: NodeJSON | null | undefined, k: string): unknown => n?.attrs?.[k];
const title = (n: NodeJSON): string => (typeof attr(n, 'blockTitle') === 'string' ? (attr(n, 'blockTitle') as string).trim() : '');

export interface PinCandidate {
  category: PinCategory;
  content: string;
  title: string;
}

// Quick pin of the block at the caret; null when there is nothing to pin.
export function quickPinCandidate(block: NodeJSON): PinCandidate | null {
  const category = categoryOf(block);
  const sole = soleAttachment(block);
  const text = plainText(block);
  if (!sole && !title(block) && !text) return null;
  const content = docContent([block]);
  if (category === 'file') {
    const fname = typeof attr(sole, 'filename') === 'string' ? (attr(sole, 'filename') as string) : '';
    return { category, content, title: cut(title(block) || fname || 'file', 60) };
  }
  return { category, content, title: title(block) || cut(text, 60) || 'untitled' };
}

// The default title of a selection pin.
export function selectionDefaultTitle(selectionText: string, blocks: number): string {
  const t = selectionText.trim();
  return t ? cut(t, 50) : `${blocks} blocks`;
}

// The title a quick pin of a selection gets.
export function selectionPinTitle(selectionText: string, prepared: string): string {
  return cut(selectionText.trim() || prepared, 60);
}

export function isBoardLike(node: NodeJSON): boolean {
  if (BOARD_TYPES.has(node.type)) return true;
  const stack = [...(node.content ?? [])];
  while (stack.length) {
    const n = stack.pop()!;
    if (n.type === 'table') return true;
    stack.push(...(n.content ?? []));
  }
  return false;
}

// A block's content counts for a block pin: an attachment inside, a chart,
// or text.
export function blockHasContent(node: NodeJSON): boolean {
  return node.type === 'chart' || attachmentsIn(node).length > 0 || plainText(node) !== '';
}

export interface BlockPinPlan {
  category: PinCategory;
  content: string;
  defaultTitle: string;
  // The title a titled board carries (pinned at once when set).
  boardTitle: string;
}

// A block pinned from its handle. `slotTitle` is the title shown in the
// block's title slot, when it has one.
export function blockPinPlan(node: NodeJSON, slotTitle = ''): BlockPinPlan | null {
  if (!blockHasContent(node)) return null;
  const atts = attachmentsIn(node);
  const boardLike = isBoardLike(node);
  let category: PinCategory;
  if (atts.length) category = atts.length === 1 ? 'file' : boardLike ? 'board' : 'note';
  else category = boardLike ? 'board' : 'note';
  const boardTitle = boardLike ? title(node) || slotTitle.trim() : '';
  if (boardLike || atts.length) {
    return { category, content: docContent([node]), defaultTitle: boardTitle ? cut(boardTitle, 50) : defaultBoardTitle(node, atts), boardTitle };
  }
  const text = plainText(node);
  return { category: 'note', content: text, defaultTitle: cut(text, 50), boardTitle: '' };
}

function defaultBoardTitle(node: NodeJSON, atts: NodeJSON[]): string {
  if (node.type === 'table') {
    const rows = node.content ?? [];
    const cols = rows[0]?.content?.length ?? 0;
    return `table · ${rows.length}×${cols}`;
  }
  if (node.type === 'list') {
    const marker = attr(node.content?.[0], 'marker');
    return marker === 'task' ? 'tasks' : marker === 'ordered' ? 'numbered' : 'list';
  }
  if (node.type === 'qaBlock') {
    const pair = node.content?.[0];
    const q = pair?.content?.[0] ? inlineText(pair.content[0]).trim() : '';
    const a = pair?.content?.[1] ? inlineText(pair.content[1]).trim() : '';
    return cut(`${q || 'Q:'} / ${a || 'A:'}`, 50);
  }
  if (node.type === 'blockquote') return 'outline';
  if (atts.length === 1) {
    const f = attr(atts[0], 'filename');
    return cut(typeof f === 'string' && f ? f : 'file', 50);
  }
  if (atts.length) return cut(plainText(node) || 'note', 50);
  return cut(plainText(node), 30) || 'board';
}

export interface PinLike {
  id?: unknown;
  content?: unknown;
}

// The trail's pin that already holds this block, if any.
export function heldBy(pins: readonly PinLike[], pinId: string | null | undefined, content: string): PinLike | null {
  for (const p of pins) {
    if (pinId && p.id === pinId) return p;
    if (typeof p.content === 'string' && p.content === content) return p;
  }
  return null;
}

export const POPUP = { width: 240, height: 150, margin: 8 } as const;

export function popupPosition(
  want: { left: number; top: number },
  win: { width: number; height: number },
  phoneWidth: boolean,
): { left: number; top: number } {
  const { width, height, margin } = POPUP;
  if (phoneWidth) return { left: Math.max(margin, (win.width - width) / 2), top: Math.max(margin, win.height * 0.2) };
  const clamp = (v: number, max: number) => Math.max(margin, Math.min(v, max));
  return { left: clamp(want.left, win.width - width - margin), top: clamp(want.top, win.height - height - margin) };
}
