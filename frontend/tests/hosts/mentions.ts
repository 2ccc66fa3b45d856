// Mounts the editor core with the mention, reference and find extensions
// and the find bar, for the browser tests; they drive it through `window.__host`.
import { mount } from 'svelte';
import { EditorCore, type EditorCoreProps } from '../../editor/core/editorCore';
import { mentionExtension, referenceViews, type CurrentTrail, type CreateKind, type MentionMode } from '../../editor/mentions';
import { findExtension, findState } from '../../editor/find';
import * as cmd from '../../shell/commands';
import MentionsFindHost from './MentionsFindHost.svelte';

const target = document.getElementById('host')!;
const bar = mount(MentionsFindHost, { target: document.getElementById('find')! });

let core: EditorCore | null = null;
let trail: CurrentTrail | null = null;
const navigated: string[] = [];
const created: { query: string; kind: CreateKind; mode: MentionMode }[] = [];

interface MountProps {
  pageId: string;
  initialContent?: string | null;
  trail?: CurrentTrail | null;
}

const api = {
  navigated,
  created,
  async mount(p: MountProps) {
    core?.destroy();
    trail = p.trail ?? null;
    const props: EditorCoreProps = {
      pageId: p.pageId,
      initialContent: p.initialContent ?? null,
      lineageId: trail?.id ?? null,
      mentionCommand: mentionExtension({
        currentTrail: () => trail,
        onCreate: (query, kind, mode) => created.push({ query, kind, mode }),
      }),
      findReplace: findExtension(),
      views: referenceViews({
        onPageNavigate: (id) => navigated.push('page:' + id),
        onPinNavigate: (id) => navigated.push('pin:' + id),
      }),
      onEditor: (e) => bar.setEditor(e),
    };
    core = new EditorCore(target, props);
    await core.ready();
  },
  json: () => core?.getEditor()?.getJSON() ?? null,
  text: () => core?.getEditor()?.getText() ?? '',
  flush: () => core?.flushSave(),
  focusEnd() {
    const ed = core?.getEditor();
    if (!ed) return;
    ed.commands.setTextSelection(ed.state.doc.content.size - 1);
    ed.view.focus();
  },
  select(from: number, to: number) {
    const ed = core?.getEditor();
    ed?.commands.setTextSelection({ from, to });
    ed?.view.focus();
  },
  caret: () => core?.getEditor()?.state.selection.from ?? -1,
  find() {
    const ed = core?.getEditor();
    if (!ed) return null;
    const s = findState(ed.state);
    return { query: s.query, total: s.matches.length, activeIdx: s.activeIdx };
  },
  openFind: (mode: 'find' | 'replace' = 'find') => bar.setOpen(true, mode),
  closeCount: () => bar.closeCount(),
  linkPending: (label: string, pageId: string) => core?.linkPendingPageRef(label, pageId) ?? false,
  renameTrail: (id: string, name: string) => cmd.rename_lineage(id, name),
  deletePage: (id: string) => cmd.delete_focus(id),
  deletePin: (id: string) => cmd.delete_pin(id),
};

Object.defineProperty(window, '__host', { value: api });
document.body.dataset.ready = 'true';
