// Pin hosts inside documents: finding them, replacing a pin's run of hosts
// with new content (live and on stored JSON), stamping and stripping.
import type { Editor } from '@tiptap/core';
import { Fragment, Slice, type Node as PMNode } from '@tiptap/pm/model';
import { PIN_TYPES, TITLED_KINDS } from './names';
import { cloneJSON, type NodeJSON } from './json';

const hosts = (node: { type: { name: string } | string; attrs?: Record<string, unknown> | null }, pinId: string) => {
  const name = typeof node.type === 'string' ? node.type : node.type.name;
  return name !== 'pinRef' && node.attrs?.pinId === pinId;
};

/** Pin ids hosted inside a JSON node or fragment, distinct, in document order. */
export function pinIdsInJSON(root: NodeJSON | NodeJSON[]): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  const stack: NodeJSON[] = Array.isArray(root) ? [...root].reverse() : [root];
  while (stack.length) {
    const n = stack.pop()!;
    const id = n.attrs?.pinId;
    if (n.type !== 'pinRef' && typeof id === 'string' && id !== '' && !seen.has(id)) {
      seen.add(id);
      out.push(id);
    }
    if (Array.isArray(n.content)) for (let i = n.content.length - 1; i >= 0; i--) stack.push(n.content[i]!);
  }
  return out;
}

/** Pin ids hosted inside a live node or fragment. */
export function pinIdsInNode(root: PMNode | Fragment): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  const visit = (n: PMNode) => {
    const id = n.attrs.pinId;
    if (n.type.name !== 'pinRef' && typeof id === 'string' && id !== '' && !seen.has(id)) {
      seen.add(id);
      out.push(id);
    }
  };
  if (root instanceof Fragment) root.descendants((n) => void visit(n));
  else {
    visit(root);
    root.descendants((n) => void visit(n));
  }
  return out;
}

/** The host nodes of a pin, without descending into a host. */
export function pinHostRun(doc: PMNode, pinId: string): { from: number; to: number; node: PMNode }[] {
  const run: { from: number; to: number; node: PMNode }[] = [];
  doc.descendants((node, pos) => {
    if (hosts(node, pinId)) {
      run.push({ from: pos, to: pos + node.nodeSize, node });
      return false;
    }
    return true;
  });
  return run;
}

function isEmptyParagraph(n: NodeJSON): boolean {
  return n.type === 'paragraph' && (!n.content || n.content.length === 0);
}

/** The new nodes for a pin run: a doc's children, an array or one node; edge empty paragraphs dropped; each top node hosts the pin. */
export function pinRunContent(content: NodeJSON | NodeJSON[] | null | undefined, pinId: string): NodeJSON[] {
  if (!content) return [];
  let nodes = Array.isArray(content) ? content : content.type === 'doc' ? (content.content ?? []) : [content];
  nodes = cloneJSON(nodes);
  while (nodes.length && isEmptyParagraph(nodes[0]!)) nodes.shift();
  while (nodes.length && isEmptyParagraph(nodes[nodes.length - 1]!)) nodes.pop();
  for (const n of nodes) n.attrs = { ...(n.attrs ?? {}), pinId };
  return nodes;
}

export function spliceNodeAtPinId(editor: Editor, pinId: string, content: NodeJSON | NodeJSON[] | null | undefined): boolean {
  const nodes = pinRunContent(content, pinId);
  if (nodes.length === 0) return false;
  const { state } = editor;
  const run = pinHostRun(state.doc, pinId);
  if (run.length === 0) return false;
  try {
    const fresh = nodes.map((n) => state.schema.nodeFromJSON(n));
    const tr = state.tr;
    for (let i = run.length - 1; i >= 1; i--) tr.delete(run[i]!.from, run[i]!.to);
    tr.replaceWith(run[0]!.from, run[0]!.to, fresh);
    editor.view.dispatch(tr);
    return true;
  } catch (err) {
    console.error('replacePinRunInEditor failed:', err);
    return false;
  }
}

/** The JSON twin: a copy with the first host replaced and later hosts dropped; null when nothing changed. */
export function spliceNodeAtPinIdJSON(doc: NodeJSON, pinId: string, content: NodeJSON | NodeJSON[] | null | undefined): NodeJSON | null {
  const nodes = pinRunContent(content, pinId);
  if (nodes.length === 0) return null;
  const copy = cloneJSON(doc);
  // Hosts in document order, not descending into a host.
  const found: { parent: NodeJSON; child: NodeJSON }[] = [];
  const stack: NodeJSON[] = [copy];
  while (stack.length) {
    const parent = stack.pop()!;
    if (!Array.isArray(parent.content)) continue;
    const inner: NodeJSON[] = [];
    for (const child of parent.content) {
      if (hosts(child, pinId)) found.push({ parent, child });
      else inner.push(child);
    }
    for (let i = inner.length - 1; i >= 0; i--) stack.push(inner[i]!);
  }
  if (found.length === 0) return null;
  // The stack visits siblings before a later sibling's children only in
  // order, so sort the hosts by where they sit in a preorder walk.
  const order = new Map<NodeJSON, number>();
  let n = 0;
  const walk: NodeJSON[] = [copy];
  while (walk.length) {
    const node = walk.pop()!;
    order.set(node, n++);
    if (Array.isArray(node.content) && !hosts(node, pinId)) for (let i = node.content.length - 1; i >= 0; i--) walk.push(node.content[i]!);
  }
  found.sort((x, y) => order.get(x.child)! - order.get(y.child)!);
  found.forEach(({ parent, child }, i) => {
    const at = parent.content!.indexOf(child);
    parent.content!.splice(at, 1, ...(i === 0 ? nodes : []));
  });
  return copy;
}

/** Removes `pinId` from every node but pinRef (a copy). */
export function stripPinIds<T extends NodeJSON>(doc: T): T {
  const copy = cloneJSON(doc);
  const stack: NodeJSON[] = [copy];
  while (stack.length) {
    const n = stack.pop()!;
    if (n.type !== 'pinRef' && n.attrs && 'pinId' in n.attrs) n.attrs.pinId = null;
    if (Array.isArray(n.content)) stack.push(...n.content);
  }
  return copy;
}

/** Paste rule: when a slice holds any pin host, no node of it keeps a pinId (pinRef nodes keep their target). */
export function clearPinIdsInSlice(slice: Slice): Slice {
  if (pinIdsInNode(slice.content).length === 0) return slice;
  const strip = (frag: Fragment): Fragment => {
    const kids: PMNode[] = [];
    frag.forEach((n) => {
      const attrs = n.type.name !== 'pinRef' && 'pinId' in n.attrs ? { ...n.attrs, pinId: null } : n.attrs;
      kids.push(n.isText ? n : n.type.create(attrs, strip(n.content), n.marks));
    });
    return Fragment.from(kids);
  };
  return new Slice(strip(slice.content), slice.openStart, slice.openEnd);
}

/** After a pin is created: each position's node hosts it; one titled node also takes the title. */
export function stampPin(editor: Editor, positions: readonly number[], pinId: string, title?: string | null): boolean {
  const { state } = editor;
  const tr = state.tr;
  let changed = false;
  for (const pos of positions) {
    const node = state.doc.nodeAt(pos);
    if (!node || !PIN_TYPES.has(node.type.name)) continue;
    tr.setNodeAttribute(pos, 'pinId', pinId);
    changed = true;
    const t = title?.trim();
    if (positions.length === 1 && t && TITLED_KINDS.has(node.type.name)) tr.setNodeAttribute(pos, 'blockTitle', t);
  }
  if (changed) editor.view.dispatch(tr);
  return changed;
}
