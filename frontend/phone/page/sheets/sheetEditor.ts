// What the sheets do to the open document: read a block, delete, move and
// convert it, insert at the caret the way the slash menu does, and store a
// chart. Each step uses the desktop frame's and the slash menu's helpers,
// so both layouts change a document the same way.
import type { Editor } from '@tiptap/core';
import { Selection, TextSelection } from '@tiptap/pm/state';
import type { Node as PMNode } from '@tiptap/pm/model';
import { applyConversion, blockFacts, type BlockFacts } from '../../../editor/frame/blockOps';
import type { ConvertTarget } from '../../../editor/frame/convert';
import { swapAt, deleteTopBlockOf } from '../../../editor/blocks/movement';
import { focusTitleSlot } from '../../../editor/blocks/keys';
import {
  SLASH_COMMANDS,
  followUps,
  openLine,
  runBlockCommand,
  type SlashCommand,
  type TableSize,
} from '../../../editor/slash/commands';
import { pickAndInsert } from '../../../editor/slash/extension';
import { pickFile } from '../../../editor/slash/pick';
import { guardedAddBytes } from '../../../editor/files/add';
import { writeClipboard } from '../../../editor/clipboard/write';
import type { NodeJSON } from '../../../editor/schema/json';
import type { SaveResult } from '../../../editor/charts/builder';

export interface BlockAt {
  node: PMNode;
  el: HTMLElement;
  facts: BlockFacts;
}

/** The top-level block starting at `pos`, with its element and what the handles know of it. */
export function blockAt(editor: Editor, pos: number): BlockAt | null {
  const node = editor.state.doc.nodeAt(pos);
  if (!node || editor.state.doc.resolve(pos).depth !== 0) return null;
  const el = editor.view.nodeDOM(pos);
  if (!(el instanceof HTMLElement)) return null;
  return { node, el, facts: blockFacts({ pos, node, el }) };
}

export const blockJSON = (editor: Editor, pos: number): NodeJSON | null =>
  (editor.state.doc.nodeAt(pos)?.toJSON() as NodeJSON | undefined) ?? null;

export function refocus(editor: Editor): void {
  if (!editor.isDestroyed) editor.view.focus();
}

function caretAt(editor: Editor, pos: number): void {
  const doc = editor.state.doc;
  const sel = Selection.near(doc.resolve(Math.max(0, Math.min(pos + 1, doc.content.size))), 1);
  editor.view.dispatch(editor.state.tr.setSelection(sel));
}

/** The block goes; the only block of a document becomes an empty paragraph. */
export function deleteBlock(editor: Editor, pos: number): boolean {
  const b = blockAt(editor, pos);
  if (!b) return false;
  const ok = deleteTopBlockOf(editor, b.el);
  refocus(editor);
  return ok;
}

/** Swaps the block with a sibling; the caret goes to its start. Nothing at the edge. */
export function moveBlock(editor: Editor, pos: number, dir: 'up' | 'down'): boolean {
  const moved = swapAt(editor, pos, dir);
  if (moved === null) return false;
  caretAt(editor, moved);
  refocus(editor);
  return true;
}

export function focusBlockTitle(editor: Editor, pos: number): boolean {
  return focusTitleSlot(editor, pos);
}

export async function copyBlockText(editor: Editor, pos: number): Promise<boolean> {
  const node = editor.state.doc.nodeAt(pos);
  if (!node) return false;
  const text = node.textBetween(0, node.content.size, '\n', (n) => (n.type.name === 'hardBreak' ? '\n' : ''));
  return writeClipboard(text);
}

/** "list" and "heading" put the caret in the paragraph first; the rest replace the block with its conversion. */
export function turnInto(editor: Editor, pos: number, target: ConvertTarget | 'list' | 'heading'): boolean {
  if (target === 'list' || target === 'heading') {
    if (editor.state.doc.nodeAt(pos)?.type.name !== 'paragraph') return false;
    caretAt(editor, pos);
    const ok = target === 'list' ? editor.commands.setMarker('bullet') : runBlockCommand(editor, 'h1');
    refocus(editor);
    return ok;
  }
  const ok = applyConversion(editor, pos, target);
  refocus(editor);
  return ok;
}

const command = (title: string): SlashCommand | null => SLASH_COMMANDS.find((c) => c.title === title) ?? null;

/** An empty paragraph after the caret's top-level block, holding the caret. */
export function insertParagraph(editor: Editor): void {
  const { state } = editor;
  const $from = state.selection.$from;
  const at = $from.depth >= 1 ? $from.after(1) : state.doc.content.size;
  const tr = state.tr.insert(at, state.schema.nodes.paragraph!.create());
  tr.setSelection(TextSelection.create(tr.doc, at + 1));
  editor.view.dispatch(tr.scrollIntoView());
}

/** Runs a slash command at the caret, on a line of its own when the command asks for one. */
export async function runSlashCommand(editor: Editor, title: string, size?: TableSize, notice?: (t: string) => void): Promise<boolean> {
  const cmd = command(title);
  if (!cmd) return false;
  const opened = cmd.opensLine ? openLine(editor) : null;
  if (cmd.id === 'image' || cmd.id === 'file') {
    return pickAndInsert(editor, cmd.id, opened, { floatingMenu: false, addBytes: guardedAddBytes, notice: notice ?? null, pick: pickFile });
  }
  const ok = runBlockCommand(editor, cmd.id, size);
  if (ok && cmd.followUps) followUps(editor, cmd.id);
  return ok;
}

/** Stores the builder's chart: in place when editing, else on a line opened as for the chart command. */
export function storeChart(editor: Editor, r: SaveResult, editPos: number | null): boolean {
  const attrs = { kind: r.kind, source: r.source, blockTitle: r.blockTitle };
  if (editPos !== null) return editor.commands.updateChart(editPos, attrs);
  if (command('chart')?.opensLine) openLine(editor);
  return editor.commands.insertChart(attrs);
}
