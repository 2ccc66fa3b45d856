// Pinning from the phone page: the blocks in scope as the proposal rule
// reads them, and the pin made through the editor core.
import type { Editor } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { EditorCore } from '../../editor/core/editorCore';
import type { NodeJSON } from '../../editor/schema/json';
import { BOARD_TYPES, blockHasContent, docContent, plainText, soleAttachment } from '../../editor/pin/rules';
import { kindLabel } from '../../editor/blocks/kinds';
import { carriedPinIds } from './state.svelte';
import { pinProposal, pinRefused, PIN_REFUSAL, type PinBlock, type Proposal } from './rules';

export interface ScopedBlock extends PinBlock {
  pos: number;
  json: NodeJSON;
}

export function scopedBlock(node: PMNode, pos: number, unpinned: ReadonlySet<string>): ScopedBlock {
  const json = node.toJSON() as NodeJSON;
  const isBoard = BOARD_TYPES.has(node.type.name);
  const title = typeof node.attrs.blockTitle === 'string' ? node.attrs.blockTitle : '';
  const sole = soleAttachment(json);
  return {
    pos,
    json,
    hasContent: blockHasContent(json) || (isBoard && title.trim() !== ''),
    pinned: carriedPinIds(json).some((id) => !unpinned.has(id)),
    isBoard,
    isAttachment: sole !== null,
    title,
    filename: typeof sole?.attrs?.filename === 'string' ? (sole.attrs.filename as string) : '',
    kind: kindLabel(json) ?? node.type.name,
    text: plainText(json),
  };
}

export function blocksInScope(editor: Editor, scope: 'block' | 'selection', blockPos: number | null, unpinned: ReadonlySet<string>): ScopedBlock[] {
  const doc = editor.state.doc;
  if (scope === 'block') {
    if (blockPos === null) return [];
    const node = doc.nodeAt(blockPos);
    return node ? [scopedBlock(node, blockPos, unpinned)] : [];
  }
  const { from, to } = editor.state.selection;
  const out: ScopedBlock[] = [];
  doc.forEach((node, pos) => {
    if (pos < to && pos + node.nodeSize > from) out.push(scopedBlock(node, pos, unpinned));
  });
  return out;
}

export function proposalFor(editor: Editor | null | undefined, scope: 'block' | 'selection', blockPos: number | null, unpinned: ReadonlySet<string>): Proposal | null {
  if (!editor || editor.isDestroyed) return null;
  const blocks = blocksInScope(editor, scope, blockPos, unpinned);
  const { from, to } = editor.state.selection;
  return pinProposal(blocks, scope, scope === 'selection' ? editor.state.doc.textBetween(from, to, ' ', ' ') : '');
}

// A selection strip's "pin selection" acts on a proposal or a refusal.
export function selectionPinnable(editor: Editor | null | undefined, unpinned: ReadonlySet<string>): boolean {
  if (!editor || editor.isDestroyed || editor.state.selection.empty) return false;
  const blocks = blocksInScope(editor, 'selection', null, unpinned);
  return proposalFor(editor, 'selection', null, unpinned) !== null || pinRefused(blocks, 'selection');
}

export interface PinDeps {
  core: EditorCore | null;
  unpinned: ReadonlySet<string>;
  toast(text: string): void;
  made(): Promise<void>;
}

export async function pin(scope: 'block' | 'selection', blockPos: number | null, d: PinDeps): Promise<void> {
  const editor = d.core?.getEditor();
  if (!d.core || !editor || editor.isDestroyed) return;
  const blocks = blocksInScope(editor, scope, blockPos, d.unpinned);
  const { from, to } = editor.state.selection;
  const proposal = pinProposal(blocks, scope, scope === 'selection' ? editor.state.doc.textBetween(from, to, ' ', ' ') : '');
  if (!proposal) {
    if (pinRefused(blocks, scope)) d.toast(PIN_REFUSAL);
    return;
  }
  let made: unknown = null;
  try {
    made = await d.core.confirmPin({
      title: proposal.title,
      category: proposal.category,
      content: docContent(blocks.map((b) => b.json)),
      nodePositions: blocks.map((b) => b.pos),
    });
  } catch {
    console.warn('shell: could not pin');
    return;
  }
  if (!made) {
    console.warn('shell: could not pin');
    return;
  }
  await d.made();
}
