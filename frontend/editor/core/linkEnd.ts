// A key typed at the end of a link joins the link (links take typed text
// there), but the browser puts the letter after the link's element: the
// view then moves it in, draws the link's text again and writes the
// selection back, on every key. Such a key is inserted here instead, the
// way the view inserts the keys it never leaves to the browser.
import { TextSelection } from '@tiptap/pm/state';
import type { EditorView } from '@tiptap/pm/view';

export function typeAtLinkEnd(view: EditorView, event: KeyboardEvent): boolean {
  const { state } = view;
  const sel = state.selection;
  if (!(sel instanceof TextSelection) || !sel.empty || !event.charCode) return false;
  const $at = sel.$from;
  const link = $at.nodeBefore?.isText ? $at.nodeBefore.marks.find((m) => m.type.name === 'link') : undefined;
  if (!link || link.isInSet($at.nodeAfter?.marks ?? [])) return false;
  if (!link.isInSet(state.storedMarks ?? $at.marks())) return false;
  const text = String.fromCharCode(event.charCode);
  if (/[\r\n]/.test(text)) return false;
  const deflt = () => view.state.tr.insertText(text).scrollIntoView();
  if (!view.someProp('handleTextInput', (f) => f(view, $at.pos, $at.pos, text, deflt))) view.dispatch(deflt());
  return true;
}
