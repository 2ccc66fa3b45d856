// Mounts the editor frame alone for the browser tests; they drive it
// through `window.__host`.
import { flushSync, mount, unmount } from 'svelte';
import '../../shell/theme.css';
import { installBackListener } from '../../shell/backstack';
// Block copies carry Markdown once the writer is loaded, as in the app.
import '../../editor/markdown';
import EditorFrame, { type FrameApi } from '../../editor/frame/EditorFrame.svelte';
import type { EditorCoreProps } from '../../editor/core/editorCore';

installBackListener();
const target = document.getElementById('host')!;
let app: ReturnType<typeof mount> | null = null;
let frame: FrameApi | null = null;
const notices: string[] = [];

const api = {
  notices,
  async mount(p: EditorCoreProps) {
    if (app) unmount(app);
    frame = null;
    app = mount(EditorFrame, {
      target,
      props: { ...p, onNotice: (m: string) => notices.push(m), onFrame: (f: FrameApi | null) => (frame = f ?? frame) },
    });
    flushSync();
    await frame!.getCore()!.ready();
  },
  destroy() {
    if (app) unmount(app);
    app = null;
  },
  json: () => frame?.getEditor()?.getJSON() ?? null,
  focus: () => frame?.getEditor()?.view.focus(),
  setSelection: (from: number, to: number) => frame?.getEditor()?.commands.setTextSelection({ from, to }),
  insertAtStart: (text: string) => frame?.getEditor()?.commands.insertContentAt(0, text ? { type: 'paragraph', content: [{ type: 'text', text }] } : { type: 'paragraph' }),
  insertQuoteAtStart: (text: string) =>
    frame?.getEditor()?.commands.insertContentAt(0, { type: 'blockquote', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] }),
  flush: () => frame?.getCore()?.flushSave(),
};

Object.defineProperty(window, '__host', { value: api });
document.body.dataset.ready = 'true';
