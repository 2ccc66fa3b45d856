// The code block's view: the block frame around a header (language field,
// copy button) and the code itself.
import type { NodeViewRenderer } from '@tiptap/core';
import { CodeBlock } from '../schema/nodes';
import { BlockFrame } from './frame';

export const LANGUAGE_MAX = 24;
export const COPIED_MS = 1200;

export type ClipboardWrite = (text: string) => Promise<void>;

const defaultWrite: ClipboardWrite = (text) => navigator.clipboard.writeText(text);

export function codeBlockView(write: ClipboardWrite = defaultWrite): NodeViewRenderer {
  return ({ node, editor, getPos }) => {
    const gp = () => (typeof getPos === 'function' ? getPos() : undefined);
    const frame = new BlockFrame({ editor, getPos: gp, node, dataType: 'code-block', classes: ['code-block-wrap'] });
    const head = document.createElement('div');
    head.className = 'code-block-head';
    head.contentEditable = 'false';
    const lang = document.createElement('input');
    lang.type = 'text';
    lang.className = 'code-block-lang';
    lang.placeholder = 'language?';
    lang.maxLength = LANGUAGE_MAX;
    lang.spellcheck = false;
    lang.setAttribute('aria-label', 'code language');
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = 'code-block-copy';
    copy.textContent = 'copy';
    copy.title = 'copy code';
    head.append(lang, copy);
    const pre = document.createElement('pre');
    const code = document.createElement('code');
    pre.append(code);
    frame.mount(head);
    frame.mount(pre);
    let current = node;
    let copiedTimer: ReturnType<typeof setTimeout> | null = null;
    const draw = () => {
      if (document.activeElement !== lang) lang.value = typeof current.attrs.language === 'string' ? current.attrs.language : '';
      lang.disabled = !editor.isEditable;
      code.className = current.attrs.language ? `language-${String(current.attrs.language)}` : '';
      frame.refresh(current);
    };
    lang.addEventListener('input', () => {
      const pos = gp();
      if (pos === undefined || !editor.isEditable) return;
      const v = lang.value.trim().slice(0, LANGUAGE_MAX) || null;
      editor.view.dispatch(editor.state.tr.setNodeAttribute(pos, 'language', v));
    });
    copy.addEventListener('mousedown', (e) => e.preventDefault());
    copy.addEventListener('click', () => {
      write(current.textContent).then(
        () => {
          copy.textContent = 'copied';
          copy.classList.add('copied');
          if (copiedTimer) clearTimeout(copiedTimer);
          copiedTimer = setTimeout(() => {
            copy.textContent = 'copy';
            copy.classList.remove('copied');
          }, COPIED_MS);
        },
        () => undefined,
      );
    });
    draw();
    return {
      dom: frame.shell,
      contentDOM: code,
      update: (n) => {
        if (n.type !== current.type) return false;
        current = n;
        draw();
        return true;
      },
      ignoreMutation: (m) => head.contains(m.target as Node) || frame.ignoreMutation(m, pre),
      stopEvent: (e) => head.contains(e.target as Node) || frame.stopEvent(e),
      destroy: () => {
        frame.destroy();
        if (copiedTimer) clearTimeout(copiedTimer);
      },
    };
  };
}

export const CodeBlockLive = (write?: ClipboardWrite) =>
  CodeBlock.extend({
    addNodeView() {
      return codeBlockView(write);
    },
  });
