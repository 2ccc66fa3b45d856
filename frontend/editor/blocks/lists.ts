// The one list type with four markers: commands, keys, input rules and the
// item view with its checkbox.
import { InputRule, type Editor, type CommandProps } from '@tiptap/core';

import { Selection } from '@tiptap/pm/state';
import { List, ListItem } from '../schema/nodes';
import type { ListMarker } from '../schema/names';
import { ancestor, caretBefore, named } from './util';

export type MarkerChoice = ListMarker | 'none';

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    lists: {
      setMarker: (marker: MarkerChoice) => ReturnType;
      setMarkerWithChecked: (marker: MarkerChoice, checked: boolean) => ReturnType;
      toggleTaskList: () => ReturnType;
      toggleBulletList: () => ReturnType;
      toggleOrderedList: () => ReturnType;
      splitListItemAtCursor: () => ReturnType;
      liftListItemOnce: () => ReturnType;
      sinkListItemOnce: () => ReturnType;
    };
  }
}

const item = (sel: { $from: import('@tiptap/pm/model').ResolvedPos }) => ancestor(sel.$from, named('listItem'));

function setMarkerCmd(marker: MarkerChoice, checked: boolean | null) {
  return ({ state, tr, dispatch, commands }: CommandProps): boolean => {
    const it = item(state.selection);
    if (it) {
      const list = state.selection.$from.node(it.depth - 1);
      if (marker === 'none' || (marker === 'plain' && list.childCount === 1)) return commands.liftListItem('listItem');
      if (dispatch) {
        const keep = marker === 'task' && (checked ?? it.node.attrs.checked === true);
        tr.setNodeMarkup(it.pos, undefined, { ...it.node.attrs, marker, checked: keep });
      }
      return true;
    }
    if (marker === 'none' || marker === 'plain') return false;
    if (!commands.wrapInList('list')) return false;
    const after = item(tr.selection);
    if (after) tr.setNodeMarkup(after.pos, undefined, { ...after.node.attrs, marker, checked: marker === 'task' && checked === true });
    return true;
  };
}

/** Enter inside a list item. */
export function listEnter(editor: Editor): boolean {
  const { state } = editor;
  const { $from } = state.selection;
  const it = ancestor($from, named('listItem'));
  if (!it) return false;
  // Only a paragraph directly in the item splits it; elsewhere (a quote in the item) Enter is taken.
  if ($from.depth !== it.depth + 1) return true;
  const list = $from.node(it.depth - 1);
  const isLast = $from.index(it.depth - 1) === list.childCount - 1;
  const onlyEmpty = it.node.childCount === 1 && it.node.firstChild!.content.size === 0;
  if (!onlyEmpty) {
    editor.commands.splitListItem('listItem');
    return true;
  }
  // An empty item leaves its list: one level out, or out of the list
  // altogether as a paragraph.
  const outer = it.depth >= 2 ? $from.node(it.depth - 2) : null;
  const noted = outer?.type.name === 'listItem' ? (outer.attrs.marker as string) : null;
  // The last sub-item becomes a new item after the outer one; any other is lifted.
  const moved = noted !== null && isLast ? editor.commands.splitListItem('listItem') : editor.commands.liftListItem('listItem');
  if (moved && noted && noted !== 'bullet') {
    const s = editor.state;
    const now = ancestor(s.selection.$from, named('listItem'));
    if (now) editor.view.dispatch(s.tr.setNodeMarkup(now.pos, undefined, { ...now.node.attrs, marker: noted, checked: false }));
  }
  if (moved && noted === null) unstartLowerPart(editor, list.attrs.start);
  return true;
}

// A list split around the item that left it: the lower part is a copy of
// the list, start and all, but counts from 1 like any other new list.
function unstartLowerPart(editor: Editor, start: unknown): void {
  if (start === null || start === undefined) return;
  const s = editor.state;
  const $p = s.selection.$from;
  if ($p.depth < 1) return;
  const index = $p.index($p.depth - 1);
  const before = index > 0 ? $p.node($p.depth - 1).child(index - 1) : null;
  const at = $p.after();
  const next = s.doc.nodeAt(at);
  if (before?.type.name !== 'list' || before.attrs.start !== start || next?.type.name !== 'list' || next.attrs.start !== start) return;
  editor.view.dispatch(s.tr.setNodeAttribute(at, 'start', null));
}

/** Backspace at the start of an empty paragraph that is its item's only child. */
export function listBackspace(editor: Editor): boolean {
  const { state } = editor;
  const { $from, empty } = state.selection;
  if (!empty || $from.parentOffset !== 0 || $from.parent.content.size !== 0) return false;
  const it = ancestor($from, named('listItem'));
  if (!it || $from.depth !== it.depth + 1 || it.node.childCount !== 1) return false;
  const listDepth = it.depth - 1;
  const list = $from.node(listDepth);
  const first = $from.index(listDepth) === 0;
  const tr = state.tr;
  if (first) {
    if (Selection.atStart(state.doc).from === $from.pos) return editor.commands.liftListItem('listItem');
    const listPos = $from.before(listDepth);
    if (list.childCount === 1) {
      tr.delete(listPos, listPos + list.nodeSize);
      caretBefore(tr, listPos);
    } else {
      tr.delete(it.pos, it.pos + it.node.nodeSize);
      caretBefore(tr, listPos);
    }
  } else {
    tr.delete(it.pos, it.pos + it.node.nodeSize);
    caretBefore(tr, it.pos);
  }
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

const markerRule = (find: RegExp, marker: ListMarker, checked: (m: RegExpMatchArray) => boolean) =>
  new InputRule({
    find,
    handler: ({ range, match, chain, state }) => {
      // Only at the start of a text block.
      const $start = state.doc.resolve(range.from);
      if ($start.parentOffset !== 0) return null;
      chain().deleteRange(range).setMarkerWithChecked(marker, checked(match)).run();
    },
  });

export const ListLive = List.extend({
  addCommands() {
    return {
      setMarker: (marker: MarkerChoice) => (props: CommandProps) => setMarkerCmd(marker, null)(props),
      setMarkerWithChecked: (marker: MarkerChoice, checked: boolean) => (props: CommandProps) => setMarkerCmd(marker, checked)(props),
      toggleTaskList: () => (props: CommandProps) => setMarkerCmd('task', null)(props),
      toggleBulletList: () => (props: CommandProps) => setMarkerCmd('bullet', null)(props),
      toggleOrderedList: () => (props: CommandProps) => setMarkerCmd('ordered', null)(props),
      splitListItemAtCursor: () => ({ commands }: CommandProps) => commands.splitListItem('listItem'),
      liftListItemOnce: () => ({ commands }: CommandProps) => commands.liftListItem('listItem'),
      sinkListItemOnce: () => ({ commands }: CommandProps) => commands.sinkListItem('listItem'),
    };
  },
  addInputRules() {
    return [
      markerRule(/^\s*\[([ xX])\]\s$/, 'task', (m) => m[1] !== ' '),
      markerRule(/^\s*[-*]\s$/, 'bullet', () => false),
      markerRule(/^\s*1\.\s$/, 'ordered', () => false),
    ];
  },
});

export const ListItemLive = ListItem.extend({
  addKeyboardShortcuts() {
    const inItem = () => !!ancestor(this.editor.state.selection.$from, named('listItem'));
    return {
      Enter: () => listEnter(this.editor),
      'Shift-Enter': () => (inItem() ? this.editor.commands.setHardBreak() : false),
      Backspace: () => listBackspace(this.editor),
      Tab: () => (inItem() ? (this.editor.commands.sinkListItem('listItem'), true) : false),
      'Shift-Tab': () => (inItem() ? (this.editor.commands.liftListItem('listItem'), true) : false),
    };
  },
  addNodeView() {
    return ({ node, getPos, editor }) => {
      const li = document.createElement('li');
      const label = document.createElement('label');
      label.contentEditable = 'false';
      const box = document.createElement('input');
      box.type = 'checkbox';
      label.append(box, document.createElement('span'));
      const content = document.createElement('div');
      li.append(label, content);
      // The checkbox never takes the caret.
      label.addEventListener('mousedown', (e) => e.preventDefault());
      box.addEventListener('change', () => {
        const pos = typeof getPos === 'function' ? getPos() : undefined;
        if (pos === undefined || !editor.isEditable) {
          box.checked = !box.checked;
          return;
        }
        const cur = editor.state.doc.nodeAt(pos);
        if (cur) editor.view.dispatch(editor.state.tr.setNodeMarkup(pos, undefined, { ...cur.attrs, checked: box.checked }));
      });
      let current = node;
      const draw = () => {
        li.dataset.marker = String(current.attrs.marker);
        if (current.attrs.marker === 'task') li.dataset.checked = current.attrs.checked ? 'true' : 'false';
        else delete li.dataset.checked;
        label.hidden = current.attrs.marker !== 'task';
        box.checked = current.attrs.checked === true;
        box.disabled = !editor.isEditable;
        if (current.attrs.pinId) li.dataset.pinId = String(current.attrs.pinId);
        else delete li.dataset.pinId;
      };
      draw();
      return {
        dom: li,
        contentDOM: content,
        update: (n) => {
          if (n.type !== current.type) return false;
          current = n;
          draw();
          return true;
        },
        ignoreMutation: (m) => label.contains(m.target) || (m.type === 'attributes' && m.target === li),
      };
    };
  },
});

