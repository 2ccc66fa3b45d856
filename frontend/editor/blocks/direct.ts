// Commands whose work dispatches its own transaction: the command's own
// (empty) transaction must then not be dispatched after it.
import type { Editor } from '@tiptap/core';
import type { Transaction } from '@tiptap/pm/state';

export const direct =
  (fn: (editor: Editor) => boolean) =>
  ({ editor, tr }: { editor: Editor; tr: Transaction }): boolean => {
    tr.setMeta('preventDispatch', true);
    return fn(editor);
  };
