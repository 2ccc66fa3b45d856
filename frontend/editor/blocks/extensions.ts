// The block behaviour extensions, in the order the live list needs them.
import './blocks.css';
import type { AnyExtension, Editor } from '@tiptap/core';
import Blockquote from '@tiptap/extension-blockquote';
import { List, ListItem, RecipeBlock, DecisionBlock, QaBlock, QaPair } from '../schema/nodes';
import { ListLive, ListItemLive } from './lists';
import { BlockTabNoop, BlockEscExit, BlockState, RecipeBlockLive, DecisionBlockLive, QaBlockLive, QaPairLive } from './keys';
import { BlockTitle, framedView } from './frame';
import { BlockMovement, BlockCopyKeymap } from './movement';
import { SelectionAccentDecorations, CaretBlock, PinnedMark, TouchBlockHandle } from './decorations';
import { CodeBlockLive } from './codeView';
import { TableLive } from './tableView';
import { ChartCommands, type ChartOpenRequest } from './chart';

export type { ChartOpenRequest };

export interface BlockExtensionOptions {
  live: boolean;
  floatingChrome: boolean;
  onChartOpen?: (request: ChartOpenRequest, editor: Editor) => void;
}

const framed = <T extends { extend: (c: object) => AnyExtension }>(n: T) => n.extend({ addNodeView: () => framedView() });

export function blockExtensions(o: BlockExtensionOptions) {
  if (!o.live) {
    return {
      table: TableLive(false),
      codeBlock: CodeBlockLive(),
      list: List as AnyExtension,
      listItem: ListItem as AnyExtension,
      recipeBlock: RecipeBlock as AnyExtension,
      decisionBlock: DecisionBlock as AnyExtension,
      qaBlock: QaBlock as AnyExtension,
      qaPair: QaPair as AnyExtension,
      blockquote: Blockquote as AnyExtension,
      title: null,
      behaviour: [] as AnyExtension[],
      chart: null,
    };
  }
  return {
    table: TableLive(true),
    codeBlock: CodeBlockLive(),
    list: framed(ListLive),
    listItem: ListItemLive,
    recipeBlock: framed(RecipeBlockLive),
    decisionBlock: framed(DecisionBlockLive),
    qaBlock: framed(QaBlockLive),
    qaPair: QaPairLive,
    blockquote: framed(Blockquote),
    title: BlockTitle as AnyExtension | null,
    behaviour: [
      BlockMovement,
      BlockCopyKeymap,
      BlockTabNoop,
      BlockState,
      BlockEscExit,
      SelectionAccentDecorations,
      CaretBlock,
      PinnedMark,
      ...(o.floatingChrome ? [TouchBlockHandle] : []),
    ] as AnyExtension[],
    chart: ChartCommands(o.onChartOpen) as AnyExtension | null,
  };
}
