// The table's view: the toolkit's table view inside the block frame.
import type { Editor } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { EditorView, ViewMutationRecord } from '@tiptap/pm/view';
import { TableView } from '@tiptap/extension-table';
import { Table } from '../schema/nodes';
import { BlockFrame } from './frame';

export class FramedTableView extends TableView {
  private frame: BlockFrame | null = null;
  private inner: HTMLDivElement;

  constructor(node: PMNode, cellMinWidth: number, view: EditorView, attrs: Record<string, unknown>, editor: Editor, getPos: () => number | undefined) {
    super(node, cellMinWidth, view, attrs);
    this.inner = this.dom;
    this.frame = new BlockFrame({ editor, getPos, node, dataType: 'table' });
    this.frame.mount(this.inner);
    this.dom = this.frame.shell;
  }

  override update(node: PMNode): boolean {
    if (!super.update(node)) return false;
    this.frame?.refresh(node);
    return true;
  }

  override ignoreMutation(m: ViewMutationRecord): boolean {
    if (this.frame && this.frame.ignoreMutation(m, this.contentDOM)) return true;
    return super.ignoreMutation(m);
  }

  stopEvent(e: Event): boolean {
    return this.frame?.stopEvent(e) ?? false;
  }

  destroy(): void {
    this.frame?.destroy();
  }
}

export const TableLive = (resizable: boolean) =>
  Table.extend({
    addNodeView() {
      const cellMinWidth = this.options.cellMinWidth;
      return ({ node, view, getPos, editor, HTMLAttributes }) =>
        new FramedTableView(node, cellMinWidth, view, HTMLAttributes, editor, () => (typeof getPos === 'function' ? getPos() : undefined));
    },
  }).configure({ resizable });
