// The page's editor and what it takes over from the first screen's text:
// fetched after the first screen is out, so the entry script never parses
// the editor.
import type { Editor } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';
import { editorSchema } from '../../editor/schema/extensions';
import { positionOf, type EarlyInput, type TextCaret } from './pageText';

export { default } from '../../editor/frame/EditorFrame.svelte';
export { coreHandle } from './editorHandle';

// Built once the part is in, before the editor that needs it mounts.
export function warmSchema(): void {
  editorSchema();
}

function typeText(editor: Editor, text: string): void {
  const view = editor.view;
  const { from, to } = view.state.selection;
  // As typed: the input rules (a "# " heading, a "- " list) apply.
  const taken = view.someProp('handleTextInput', (f) => f(view, from, to, text, () => view.state.tr.insertText(text, from, to)));
  if (!taken) view.dispatch(view.state.tr.insertText(text, from, to).scrollIntoView());
}

function pressKey(editor: Editor, key: 'Enter' | 'Shift-Enter' | 'Backspace' | 'Delete'): void {
  // The command answers true whether or not a key handler took the key.
  const before = editor.state;
  editor.commands.keyboardShortcut(key);
  if (editor.state.doc !== before.doc || !editor.state.selection.eq(before.selection)) return;
  // What the browser itself does inside a text: one character goes.
  const { state } = editor.view;
  const sel = state.selection;
  if (!sel.empty) return void editor.view.dispatch(state.tr.deleteSelection().scrollIntoView());
  const $at = sel.$from;
  if (key === 'Backspace' && $at.parentOffset > 0) {
    const before = $at.parent.textBetween(0, $at.parentOffset, undefined, '\ufffc');
    const width = /[\udc00-\udfff]$/.test(before) && before.length > 1 ? 2 : 1;
    editor.view.dispatch(state.tr.delete(sel.from - width, sel.from).scrollIntoView());
  } else if (key === 'Delete' && $at.parentOffset < $at.parent.content.size) {
    const after = $at.parent.textBetween($at.parentOffset, $at.parent.content.size, undefined, '\ufffc');
    const width = /^[\ud800-\udbff]/.test(after) && after.length > 1 ? 2 : 1;
    editor.view.dispatch(state.tr.delete(sel.from, sel.from + width).scrollIntoView());
  }
}

// The editor takes the keyboard where the first screen's caret was (or the
// end), then the keys typed meanwhile, in order.
export function takeOver(editor: Editor, caret: { from: TextCaret; to: TextCaret } | 'end', inputs: readonly EarlyInput[]): void {
  if (editor.isDestroyed) return;
  const doc = editor.state.doc;
  const sel =
    caret === 'end'
      ? TextSelection.atEnd(doc)
      : TextSelection.between(doc.resolve(positionOf(doc, caret.from)), doc.resolve(positionOf(doc, caret.to)));
  editor.view.dispatch(editor.state.tr.setSelection(sel).setMeta('addToHistory', false));
  editor.view.focus();
  if (!editor.isEditable) return;
  for (const input of inputs) {
    if (input.kind === 'text') typeText(editor, input.text);
    else pressKey(editor, input.key);
  }
}
