// Drawing charts with the diagram renderer: loaded on the first chart (a
// page without charts never fetches it), set up once with the strict
// security level and the chart theme, set up again when the page's tone
// changes. Draws never overlap, here or per chart.
import { iconElement } from '../icons/icons';
import type { Mermaid } from 'mermaid';
import { chartThemeStyle, chartThemeVariables, readTokens } from './theme';
import { decodeEntities, drawnDiagramText } from './text';
import { chartPlaceholderLabel, diagramText } from '../blocks/chartSource';

export const EMPTY_CHART = 'empty chart';
export const CHART_FAILED = 'chart needs more detail';
const GLYPH = 'diamond';
// The renderer's own limit; past it the renderer draws a picture of its
// error message instead of failing, so the text is refused here.
const MAX_TEXT = 50000;

let loading: Promise<Mermaid> | null = null;
let themeKey = '';
let counter = 0;
// One draw at a time across the page: the renderer keeps document-wide state
// while it lays a diagram out.
let queue: Promise<unknown> = Promise.resolve();

function currentTokens() {
  return readTokens(typeof document === 'undefined' ? null : getComputedStyle(document.documentElement));
}

function configure(m: Mermaid): void {
  const tokens = currentTokens();
  const key = JSON.stringify(tokens);
  if (key === themeKey) return;
  themeKey = key;
  m.initialize({
    startOnLoad: false,
    securityLevel: 'strict',
    theme: 'base',
    themeVariables: chartThemeVariables(tokens),
    themeCSS: chartThemeStyle(tokens),
    // At the root too: the flowchart key alone still lays labels out as HTML.
    htmlLabels: false,
    maxTextSize: MAX_TEXT,
    suppressErrorRendering: true,
    flowchart: { useMaxWidth: true, htmlLabels: false, curve: 'basis', padding: 16 },
    mindmap: { useMaxWidth: true, padding: 12 },
  });
}

function renderer(): Promise<Mermaid> {
  loading ??= import('mermaid').then((mod) => mod.default);
  return loading;
}

/** Whether the renderer has been asked for (tests look at this). */
export function rendererRequested(): boolean {
  return loading !== null;
}

export type DrawResult = 'drawn' | 'empty' | 'failed';

function placeholder(el: HTMLElement, text: string): void {
  const box = document.createElement('div');
  box.className = 'chart-placeholder';
  const glyph = document.createElement('span');
  glyph.className = 'chart-placeholder-glyph';
  glyph.append(iconElement(GLYPH));
  const label = document.createElement('span');
  label.textContent = text;
  box.append(glyph, label);
  el.replaceChildren(box);
}

/** What a chart shows before its first draw. */
export function showKind(el: HTMLElement, kind: unknown, source: unknown): void {
  const box = document.createElement('div');
  box.className = 'chart-placeholder chart-pending';
  box.textContent = kind ? chartPlaceholderLabel(kind, source) : 'chart';
  el.replaceChildren(box);
}

// The renderer's SVG, parsed as XML (never as HTML) and cleaned of anything
// that is not drawing: the strict level already leaves no script or
// handler, this keeps it that way whatever it was handed.
function svgElement(svg: string): SVGSVGElement | null {
  const parsed = new DOMParser().parseFromString(svg, 'image/svg+xml');
  const root = parsed.documentElement;
  if (!root || root.nodeName.toLowerCase() !== 'svg' || parsed.querySelector('parsererror')) return null;
  for (const bad of Array.from(parsed.querySelectorAll('script, foreignObject, iframe, object, embed'))) bad.remove();
  for (const el of Array.from(parsed.querySelectorAll('*'))) {
    for (const a of Array.from(el.attributes)) {
      const v = a.value.trim().toLowerCase();
      if (/^on/i.test(a.name) || ((a.name === 'href' || a.name === 'xlink:href') && !v.startsWith('#'))) el.removeAttribute(a.name);
    }
  }
  // Labels show what was typed: entity text the renderer left in SVG text
  // is turned into the characters it names, as text.
  for (const t of Array.from(parsed.querySelectorAll('text, tspan'))) {
    for (const n of Array.from(t.childNodes)) {
      if (n.nodeType === 3 && n.nodeValue && n.nodeValue.includes('&')) n.nodeValue = decodeEntities(n.nodeValue);
    }
  }
  return document.importNode(root, true) as unknown as SVGSVGElement;
}

// With SVG labels the renderer places a mind map's quoted labels (the
// centre, and branches written in quotes) at the node's middle but leaves
// the text anchored at its start, so they stood half their width to the
// right, out of their shapes. Those labels sit at x 0; the others are
// shifted left by half their width and keep their anchor.
function centreMindmapLabels(svg: SVGSVGElement): void {
  for (const label of Array.from(svg.querySelectorAll('.mindmap-node > g.label'))) {
    const m = /translate\(\s*(-?[\d.e+-]+)/.exec(label.getAttribute('transform') ?? '');
    if (!m || Number(m[1]) !== 0) continue;
    for (const t of Array.from(label.querySelectorAll('text'))) t.setAttribute('text-anchor', 'middle');
  }
}

/** Draws one chart into `el`; `prefix` names the element ids ("chart", "chart-preview"). */
export function drawChart(el: HTMLElement, kind: unknown, source: unknown, prefix = 'chart'): Promise<DrawResult> {
  const text = diagramText(kind, source);
  if (!text.trim()) {
    placeholder(el, EMPTY_CHART);
    return Promise.resolve('empty');
  }
  const run = async (): Promise<DrawResult> => {
    const id = `${prefix}-${++counter}`;
    try {
      if (text.length > MAX_TEXT) throw new Error('too long');
      const m = await renderer();
      configure(m);
      const { svg } = await m.render(id, drawnDiagramText(text));
      const node = svgElement(svg);
      if (!node) throw new Error('no drawing');
      node.removeAttribute('height');
      if (kind === 'mindmap') centreMindmapLabels(node);
      el.replaceChildren(node);
      el.dataset.drawnKind = String(kind);
      return 'drawn';
    } catch {
      // The renderer leaves its error box behind in the body.
      document.getElementById('d' + id)?.remove();
      document.getElementById(id)?.remove();
      placeholder(el, CHART_FAILED);
      return 'failed';
    }
  };
  const next = queue.then(run, run);
  queue = next.catch(() => undefined);
  return next;
}

/**
 * One chart's draws: a request while one runs asks for exactly one more
 * after it, with the latest kind and source.
 */
export class ChartDrawer {
  private running = false;
  private again = false;
  private latest: { kind: unknown; source: unknown } | null = null;
  private gone = false;
  drawn: Promise<void> = Promise.resolve();

  constructor(
    private el: HTMLElement,
    private prefix = 'chart',
    private onDrawn?: (r: DrawResult) => void,
  ) {}

  request(kind: unknown, source: unknown): void {
    this.latest = { kind, source };
    if (this.running) {
      this.again = true;
      return;
    }
    this.drawn = this.loop();
  }

  private async loop(): Promise<void> {
    this.running = true;
    try {
      do {
        this.again = false;
        const { kind, source } = this.latest!;
        const r = await drawChart(this.el, kind, source, this.prefix);
        if (this.gone) return;
        this.onDrawn?.(r);
      } while (this.again && !this.gone);
    } finally {
      this.running = false;
    }
  }

  /** Draws again with what it drew last (after a theme change). */
  redraw(): void {
    if (this.latest) this.request(this.latest.kind, this.latest.source);
  }

  destroy(): void {
    this.gone = true;
    themeWatchers.delete(this);
  }

  watchTheme(): void {
    themeWatchers.add(this);
    watchRoot();
  }
}

const themeWatchers = new Set<ChartDrawer>();
let observer: MutationObserver | null = null;

// A tone or class change on the root sets the renderer up again and draws
// every chart again.
function watchRoot(): void {
  if (observer || typeof MutationObserver === 'undefined') return;
  observer = new MutationObserver(() => {
    themeKey = '';
    for (const d of themeWatchers) d.redraw();
  });
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-tone', 'class'] });
}
