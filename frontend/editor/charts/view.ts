// The chart block in the editor: a block frame around the drawing, a resize
// handle, and a click that opens the builder. The drawing is the view's own:
// nothing inside it is a document edit.
import type { NodeViewRenderer } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { BlockFrame } from '../blocks/frame';
import { legacySizeFix } from '../blocks/chart';
import { ChartDrawer, showKind } from './render';
import './charts.css';

export const CHART_MIN_W = 200;
export const CHART_MAX_W = 1200;
export const CHART_MIN_H = 120;
export const CHART_MAX_H = 1200;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The size a resize drag gives, from the box's size at the start and the pointer's movement. */
export function resizedBox(startW: number, startH: number, dx: number, dy: number): { width: number; height: number } {
  return { width: Math.round(clamp(startW + dx, CHART_MIN_W, CHART_MAX_W)), height: Math.round(clamp(startH + dy, CHART_MIN_H, CHART_MAX_H)) };
}

const pixels = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.round(v) : null);
const sourceKey = (n: PMNode) => JSON.stringify([n.attrs.kind ?? null, n.attrs.source ?? null]);

export function chartView(): NodeViewRenderer {
  return ({ node, editor, getPos }) => {
    const gp = () => (typeof getPos === 'function' ? getPos() : undefined);
    const frame = new BlockFrame({ editor, getPos: gp, node, dataType: 'chart', classes: ['chart-block'], entry: 'none' });
    const shell = frame.shell;
    shell.contentEditable = 'false';
    const box = document.createElement('div');
    box.className = 'chart-render';
    const handle = document.createElement('div');
    handle.className = 'chart-resize-handle';
    handle.setAttribute('aria-label', 'resize chart');
    handle.title = 'drag to resize';
    frame.mount(box);
    frame.mount(handle);

    let current = node;
    let key = sourceKey(node);
    let resizing: { x: number; y: number; w: number; h: number } | null = null;
    const drawer = new ChartDrawer(box, 'chart');
    drawer.watchTheme();

    const applySize = (n: PMNode) => {
      const fix = legacySizeFix(n.attrs as Record<string, unknown>);
      const w = pixels(n.attrs.width) ?? fix?.width ?? null;
      const h = pixels(n.attrs.height);
      shell.dataset.kind = String(n.attrs.kind ?? 'flowchart');
      box.style.width = w ? `${w}px` : '';
      box.style.height = h ? `${h}px` : '';
      box.classList.toggle('chart-sized-w', !!w);
      box.classList.toggle('chart-sized-h', !!h);
      shell.classList.toggle('chart-disabled', !editor.isEditable);
      handle.hidden = !editor.isEditable;
    };
    applySize(node);
    showKind(box, node.attrs.kind, node.attrs.source);
    drawer.request(node.attrs.kind, node.attrs.source);

    // A legacy size becomes a width once, written back with the size cleared.
    const fix = legacySizeFix(node.attrs as Record<string, unknown>);
    if (fix && editor.isEditable)
      queueMicrotask(() => {
        const pos = gp();
        if (pos !== undefined && editor.state.doc.nodeAt(pos)?.type.name === 'chart') editor.commands.updateChart(pos, { width: fix.width, size: null });
      });

    const onDown = (e: PointerEvent) => {
      if (!editor.isEditable) return;
      e.preventDefault();
      e.stopPropagation();
      const r = box.getBoundingClientRect();
      resizing = { x: e.clientX, y: e.clientY, w: r.width, h: r.height };
      handle.setPointerCapture?.(e.pointerId);
    };
    const onMove = (e: PointerEvent) => {
      if (!resizing) return;
      const s = resizedBox(resizing.w, resizing.h, e.clientX - resizing.x, e.clientY - resizing.y);
      box.style.width = `${s.width}px`;
      box.style.height = `${s.height}px`;
    };
    const onUp = () => {
      if (!resizing) return;
      resizing = null;
      const pos = gp();
      if (pos === undefined) return;
      const r = box.getBoundingClientRect();
      editor.commands.updateChart(pos, {
        width: Math.round(r.width),
        height: Math.round(r.height),
        kind: current.attrs.kind,
        source: current.attrs.source,
      });
    };
    handle.addEventListener('pointerdown', onDown);
    handle.addEventListener('pointermove', onMove);
    handle.addEventListener('pointerup', onUp);
    handle.addEventListener('pointercancel', onUp);

    shell.addEventListener('click', (e) => {
      const t = e.target as Node;
      if (!editor.isEditable || frame.stopEvent(e) || handle.contains(t)) return;
      const pos = gp();
      if (pos === undefined) return;
      editor.commands.openChartBuilder({
        mode: 'edit',
        pos,
        kind: current.attrs.kind,
        source: current.attrs.source,
        title: typeof current.attrs.blockTitle === 'string' ? current.attrs.blockTitle : null,
      });
    });

    return {
      dom: shell,
      update: (n: PMNode) => {
        if (n.type !== node.type) return false;
        current = n;
        frame.refresh(n);
        const k = sourceKey(n);
        if (k !== key) {
          key = k;
          drawer.request(n.attrs.kind, n.attrs.source);
        }
        if (!resizing) applySize(n);
        return true;
      },
      ignoreMutation: () => true,
      stopEvent: (e: Event) => frame.stopEvent(e) || handle.contains(e.target as Node),
      destroy: () => {
        drawer.destroy();
        frame.destroy();
      },
    };
  };
}
