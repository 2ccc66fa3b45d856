// The chart theme the diagram renderer is set up with, computed from the
// page's colour tokens so charts follow the tone.

const HEX = /^#([0-9a-fA-F]{6})$/;

/** a × w + b × (1 − w) per channel; a colour that does not read gives a unchanged. */
export function mix(a: string, b: string, w: number): string {
  const ma = HEX.exec(a.trim());
  const mb = HEX.exec(b.trim());
  if (!ma || !mb) return a;
  const ca = parseInt(ma[1]!, 16);
  const cb = parseInt(mb[1]!, 16);
  let out = '#';
  for (const shift of [16, 8, 0]) {
    const x = (ca >> shift) & 255;
    const y = (cb >> shift) & 255;
    out += Math.round(x * w + y * (1 - w))
      .toString(16)
      .padStart(2, '0');
  }
  return out;
}

export interface ThemeTokens {
  ink: string;
  canvas: string;
  accent: string;
}

/** The three tokens as the page's style sets them, with their defaults. */
export function readTokens(style: Pick<CSSStyleDeclaration, 'getPropertyValue'> | null): ThemeTokens {
  const get = (name: string, fallback: string) => style?.getPropertyValue(name).trim() || fallback;
  return { ink: get('--ink', '#1a1410'), canvas: get('--canvas-bg', '#f5f0e8'), accent: get('--warm-accent', '#c44d28') };
}

export function chartThemeVariables(t: ThemeTokens): Record<string, string> {
  const { ink, canvas, accent } = t;
  const faint = mix(ink, canvas, 0.04);
  return {
    fontFamily: "system-ui, -apple-system, 'Segoe UI', sans-serif",
    fontSize: '14px',
    primaryColor: faint,
    primaryTextColor: ink,
    primaryBorderColor: mix(ink, canvas, 0.25),
    lineColor: mix(ink, canvas, 0.55),
    secondaryColor: mix(accent, canvas, 0.15),
    secondaryTextColor: ink,
    secondaryBorderColor: mix(accent, canvas, 0.4),
    tertiaryColor: mix(ink, canvas, 0.06),
    tertiaryTextColor: ink,
    tertiaryBorderColor: mix(ink, canvas, 0.18),
    cScale0: faint,
    cScale1: faint,
    cScale2: faint,
    sectionBkgColor: faint,
    altSectionBkgColor: mix(ink, canvas, 0.06),
  };
}

/** Style text added to every drawn diagram. */
export function chartThemeStyle(t: ThemeTokens): string {
  const root = mix(t.ink, t.canvas, 0.08);
  const link = mix(t.ink, t.canvas, 0.28);
  return [
    '.node rect, .node circle, .node polygon, .node path, .edgePath .path { stroke-width: 1.25px !important; }',
    '.flowchart-link { transition: none; }',
    '.arrowMarkerPath { fill: currentColor; }',
    "text, .label, .nodeLabel, .edgeLabel { font-family: system-ui, -apple-system, sans-serif !important; text-rendering: optimizeLegibility; }",
    '.edgeLabel { font-size: 0.6875rem !important; }',
    '.edgeLabel rect, .labelBkg { rx: 4; ry: 4; }',
    `.mindmap-node.section-root rect, .mindmap-node.section-root circle, .mindmap-node.section-root path { stroke-width: 2px; fill: ${root}; }`,
    '.mindmap-node.section-root text { font-style: italic; font-size: 1rem; }',
    `.edge, .mindmap-edges path, .mindmap-edge { stroke: ${link}; stroke-width: 1.25px; fill: none; }`,
  ].join('\n');
}
