// Mounts the editor core with the chart view and the chart builder, for the
// browser tests; they drive it through `window.__host`.
import { mount } from 'svelte';
import '../../shell/theme.css';
import { EditorCore } from '../../editor/core/editorCore';
import { chartView, rendererRequested } from '../../editor/charts';
import type { ChartOpenRequest } from '../../editor/blocks/chart';
import type { SaveResult } from '../../editor/charts/builder';
import ChartsHost from './ChartsHost.svelte';

const hooks: { open?: (r: ChartOpenRequest, done: (r: SaveResult | null) => void) => void } = {};
mount(ChartsHost, { target: document.getElementById('builder')!, props: { hooks } });

let core: EditorCore | null = null;
const saved: SaveResult[] = [];

const api = {
  saved,
  async mount(pageId: string, content: string | object | null) {
    core?.destroy();
    core = new EditorCore(document.getElementById('host')!, {
      pageId,
      initialContent: content,
      views: { chart: chartView() },
      onChartOpen: (request, editor) =>
        hooks.open?.(request, (r) => {
          if (!r) return;
          saved.push(r);
          if (request.mode === 'edit' && request.pos !== undefined) editor.commands.updateChart(request.pos, r);
          else editor.commands.insertChart(r);
        }),
    });
    await core.ready();
  },
  json: () => core?.getEditor()?.getJSON() ?? null,
  flush: () => core?.flushSave(),
  rendererRequested,
};
Object.defineProperty(window, '__host', { value: api });
document.body.dataset.ready = 'true';
