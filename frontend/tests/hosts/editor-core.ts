// Mounts the editor core alone, with the save alert line and the pin
// controller, for the browser tests; they drive it through `window.__host`.
import { mount } from 'svelte';
import SaveFailing from '../../editor/persist/SaveFailing.svelte';
import { EditorCore, type EditorCoreProps } from '../../editor/core/editorCore';
import { setYjsEnabledCache } from '../../editor/core/yjsSetting';
import { PinController, routeQuickPin } from '../../editor/pin/controller';
import { saveHealth } from '../../editor/persist/health';
import { saveQueue } from '../../editor/persist/queue';
import { runFlushes } from '../../shell/flush';

const target = document.getElementById('host')!;
mount(SaveFailing, { target: document.getElementById('alert')! });

let core: EditorCore | null = null;
let props: EditorCoreProps = { pageId: '' };
const notices: string[] = [];
const toasts: string[] = [];
let pins: PinController | null = null;
let stopQuick: (() => void) | null = null;

function withCallbacks(p: EditorCoreProps): EditorCoreProps {
  return { ...p, onNotice: (m) => notices.push(m) };
}

const api = {
  notices,
  toasts,
  async mount(p: EditorCoreProps) {
    core?.destroy();
    stopQuick?.();
    props = withCallbacks(p);
    core = new EditorCore(target, props);
    pins = new PinController({
      core,
      toast: (m) => toasts.push(m),
      notice: (m) => notices.push(m),
      coarsePointer: () => false,
      phoneWidth: () => false,
      popupRoot: () => document.getElementById('popups')!,
    });
    stopQuick = routeQuickPin(pins);
    await core.ready();
  },
  async update(p: Partial<EditorCoreProps>) {
    props = withCallbacks({ ...props, ...p });
    core!.update(props);
    await core!.ready();
  },
  destroy() {
    core?.destroy();
    core = null;
  },
  json: () => core?.getEditor()?.getJSON() ?? null,
  text: () => core?.getEditor()?.getText() ?? '',
  reload: (json: unknown) => core?.reloadFromContent(json),
  flush: () => core?.flushSave(),
  runFlushes: () => runFlushes(5000),
  timerRunning: () => core?.hasPendingTimer() ?? false,
  health: () => saveHealth.get(),
  kept: () => saveQueue().keptCount(),
  busy: () => saveQueue().working(),
  setYjs: (on: boolean) => setYjsEnabledCache(on),
  focusEnd: () => {
    const ed = core?.getEditor();
    if (!ed) return;
    ed.commands.setTextSelection(ed.state.doc.content.size - 1);
    ed.view.focus();
  },
  setSelection: (from: number, to: number) => core?.getEditor()?.commands.setTextSelection({ from, to }),
  attach: (path: string) => core?.attachFromPath(path),
  quickPin: () => pins?.quickPin(),
  selectionPin: () => pins?.selectionPin(),
  blockPin: (pos: number) => pins?.blockPin({ pos }),
  popupOpen: () => pins?.isPopupOpen() ?? false,
  linkPending: (title: string, pageId: string) => core?.linkPendingPageRef(title, pageId),
  confirmPin: (req: Parameters<EditorCore['confirmPin']>[0]) => core?.confirmPin(req),
  wordCount: () => core?.getWordCount() ?? 0,
};

Object.defineProperty(window, '__host', { value: api });
document.body.dataset.ready = 'true';
