// The page's icons, drawn from its own paths: a glyph left to the system's
// fonts shows as an empty box where no font has it. Each icon is a 24 x 24
// stroke drawing in the text colour, one em high.
import './icons.css';

export const ICON_PATHS = {
  attach: 'M20.5 11.5 12.4 19.6a5 5 0 0 1-7.1-7.1l8.4-8.4a3.3 3.3 0 0 1 4.7 4.7l-8.4 8.4a1.7 1.7 0 0 1-2.4-2.4l7.6-7.6',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  close: 'M6 6l12 12M18 6 6 18',
  pin: 'M7 17 17 7M8 7h9v9',
  plus: 'M12 5v14M5 12h14',
  minus: 'M5 12h14',
  title: 'M5 6V4h14v2M12 4v16M9 20h6',
  convert: 'M4 8h14M14 4l4 4-4 4M20 16H6M10 12l-4 4 4 4',
  back: 'M19 12H5M11 6l-6 6 6 6',
  up: 'M12 19V5M6 11l6-6 6 6',
  down: 'M12 5v14M6 13l6 6 6-6',
  forward: 'M5 12h14M13 6l6 6-6 6',
  enter: 'M20 5v7a3 3 0 0 1-3 3H5M9 11l-4 4 4 4',
  link: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
  erase: 'M9 5h11v14H9l-6-7zM12 9l5 6M17 9l-5 6',
  settings: 'M19.0 10.5 L21.5 10.7 L21.5 13.3 L19.0 13.5 L18.1 15.9 L19.7 17.8 L17.8 19.7 L15.9 18.1 L13.5 19.0 L13.3 21.5 L10.7 21.5 L10.5 19.0 L8.1 18.1 L6.2 19.7 L4.3 17.8 L5.9 15.9 L5.0 13.5 L2.5 13.3 L2.5 10.7 L5.0 10.5 L5.9 8.1 L4.3 6.2 L6.2 4.3 L8.1 5.9 L10.5 5.0 L10.7 2.5 L13.3 2.5 L13.5 5.0 L15.9 5.9 L17.8 4.3 L19.7 6.2 L18.1 8.1Z M15 12a3 3 0 1 1-6 0 3 3 0 1 1 6 0z',
  diamond: 'M12 3l9 9-9 9-9-9z',
  rect: 'M3 7h18v10H3z',
  rounded: 'M7 6h10a4 4 0 0 1 4 4v4a4 4 0 0 1-4 4H7a4 4 0 0 1-4-4v-4a4 4 0 0 1 4-4z',
  circle: 'M20 12a8 8 0 1 1-16 0 8 8 0 1 1 16 0z',
  star: 'M12 3l2.7 5.6 6.1.8-4.5 4.2 1.1 6.1L12 16.8l-5.4 2.9 1.1-6.1-4.5-4.2 6.1-.8z',
  chevron: 'M6 9l6 6 6-6',
  'chevron-right': 'M9 6l6 6-6 6',
  repeat: 'M17 2l4 4-4 4M3 11V10a4 4 0 0 1 4-4h14M7 22l-4-4 4-4M21 13v1a4 4 0 0 1-4 4H3',
  more: 'M5 12h.01M12 12h.01M19 12h.01',
  'more-vertical': 'M12 5h.01M12 12h.01M12 19h.01',
  nest: 'M6 4v8a3 3 0 0 0 3 3h10',
  command: 'M9 6a3 3 0 1 0-3 3h12a3 3 0 1 0-3-3v12a3 3 0 1 0 3-3H6a3 3 0 1 0 3 3z',
  grip: 'M9 6h.01M9 12h.01M9 18h.01M15 6h.01M15 12h.01M15 18h.01',
} as const;

export type IconName = keyof typeof ICON_PATHS;

export const SVG_NS = 'http://www.w3.org/2000/svg';

// Drawn right without any style sheet too (static previews, the clipboard).
export const SVG_ATTRS = {
  viewBox: '0 0 24 24',
  width: '1em',
  height: '1em',
  fill: 'none',
  stroke: 'currentColor',
  'stroke-width': '2',
  'stroke-linecap': 'round',
  'stroke-linejoin': 'round',
  'aria-hidden': 'true',
} as const;

// The same drawing as Icon.svelte, for node views built without Svelte.
export function iconElement(name: IconName, className = ''): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, 'svg');
  for (const [k, v] of Object.entries(SVG_ATTRS)) svg.setAttribute(k, v);
  svg.setAttribute('class', className ? `icon ${className}` : 'icon');
  svg.dataset.icon = name;
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', ICON_PATHS[name]);
  svg.append(path);
  return svg;
}

// Glyphs that the page's texts use as marks, and the icon drawn for each.
const GLYPH_ICONS: Record<string, IconName> = {
  '↑': 'up',
  '↓': 'down',
  '→': 'forward',
  '←': 'back',
  '↗': 'pin',
  '↵': 'enter',
  '◇': 'diamond',
  '★': 'star',
  '▾': 'chevron',
  '▸': 'chevron-right',
  '↻': 'repeat',
  '⋯': 'more',
  '⋮': 'more-vertical',
  '└': 'nest',
  '⌘': 'command',
  '📎': 'attach',
};

export type IconRun = { text: string } | { icon: IconName };

/** The text cut into plain runs and the icons of its marking glyphs. */
export function iconRuns(text: string): IconRun[] {
  const out: IconRun[] = [];
  let run = '';
  for (const ch of text) {
    const icon = GLYPH_ICONS[ch];
    if (!icon) {
      run += ch;
      continue;
    }
    if (run) out.push({ text: run });
    run = '';
    out.push({ icon });
  }
  if (run) out.push({ text: run });
  return out;
}

/** The text as nodes, each marking glyph drawn as its icon. */
export function textWithIcons(text: string): Node[] {
  return iconRuns(text).map((r) => ('icon' in r ? iconElement(r.icon, r.icon === 'star' ? 'filled' : '') : document.createTextNode(r.text)));
}
