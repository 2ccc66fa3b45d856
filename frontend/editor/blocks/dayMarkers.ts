// Day markers of a continuous trail's page: read, find, stamp.
import type { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';

export interface DayMarkerInfo {
  pos: number;
  date: string | null;
  whatMatters: string;
}

export function getDayMarkers(editor: Editor): DayMarkerInfo[] {
  const out: DayMarkerInfo[] = [];
  editor.state.doc.descendants((node, pos) => {
    if (node.type.name === 'dayMarker') {
      out.push({ pos, date: (node.attrs.date as string | null) ?? null, whatMatters: String(node.attrs.whatMatters ?? '') });
    }
    return !node.isTextblock;
  });
  return out;
}

export function hasDayMarker(editor: Editor, date: string): boolean {
  return getDayMarkers(editor).some((m) => m.date === date);
}

export function scrollToDate(editor: Editor, date: string): boolean {
  const m = getDayMarkers(editor).find((x) => x.date === date);
  if (!m) return false;
  const after = m.pos + editor.state.doc.nodeAt(m.pos)!.nodeSize;
  const sel = TextSelection.near(editor.state.doc.resolve(Math.min(after, editor.state.doc.content.size)), 1);
  editor.view.dispatch(editor.state.tr.setSelection(sel).scrollIntoView());
  editor.view.focus();
  return true;
}

/** The marker for `date` shows `text`; a new marker and an empty paragraph when there is none. */
export function stampDayMarker(editor: Editor, date: string, text: string): boolean {
  const { state } = editor;
  const markers = getDayMarkers(editor);
  const existing = markers.find((m) => m.date === date);
  if (existing) {
    if (existing.whatMatters === text) return false;
    editor.view.dispatch(state.tr.setNodeMarkup(existing.pos, undefined, { date, whatMatters: text }));
    return true;
  }
  const at = markers.length ? state.doc.content.size : 0;
  const tr = state.tr.insert(at, [state.schema.nodes.dayMarker!.create({ date, whatMatters: text }), state.schema.nodes.paragraph!.create()]);
  const paraStart = at + 1 + 1;
  tr.setSelection(TextSelection.create(tr.doc, paraStart));
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}
