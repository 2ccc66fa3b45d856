// The table's view: the toolkit's table view inside the block frame.
import { getRenderedAttributes, type Editor, type ExtensionAttribute } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { EditorView, ViewMutationRecord } from '@tiptap/pm/view';
import { TableView } from '@tiptap/extension-table';
import { Table } from '../schema/nodes';
import { BlockFrame } from './frame';

export class FramedTableView extends TableView {
  private frame: BlockFrame | null = null;
  private inner: HTMLDivElement;
  private attributes: ExtensionAttribute[];
  private drawn: Record<string, unknown>;

  constructor(node: PMNode, cellMinWidth: number, view: EditorView, attrs: Record<string, unknown>, editor: Editor, getPos: () => number | undefined) {
    super(node, cellMinWidth, view, attrs);
    this.inner = this.dom;
    this.attributes = editor.extensionManager.attributes.filter((a) => a.type === node.type.name);
    this.drawn = attrs;
    this.frame = new BlockFrame({ editor, getPos, node, dataType: 'table' });
    this.frame.mount(this.inner);
    this.dom = this.frame.shell;
  }

  // A changed attribute (a title commit, a pin) is drawn here instead of in
  // a fresh view, which would take the title slot and its focus away from
  // someone still typing the title.
  override update(node: PMNode): boolean {
    if (node.type !== this.node.type) return false;
    if (!node.sameMarkup(this.node)) {
      this.drawAttributes(node);
      this.node = node;
    }
    if (!super.update(node)) return false;
    this.frame?.refresh(node);
    return true;
  }

  // The table element's attributes as the toolkit's view sets them at its start.
  private drawAttributes(node: PMNode): void {
    const next = getRenderedAttributes(node, this.attributes);
    const shown = (v: unknown) => v !== undefined && v !== null;
    for (const [k, v] of Object.entries(this.drawn)) if (k !== 'style' && shown(v) && !shown(next[k])) this.table.removeAttribute(k);
    for (const [k, v] of Object.entries(next)) if (k !== 'style' && shown(v) && this.table.getAttribute(k) !== String(v)) this.table.setAttribute(k, String(v));
    const style = (a: Record<string, unknown>, n: PMNode) => String(n.attrs.style || (shown(a.style) ? a.style : ''));
    if (style(next, node) !== style(this.drawn, this.node)) this.table.style.cssText = style(next, node);
    this.drawn = next;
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
