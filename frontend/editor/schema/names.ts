// Node, mark and attribute names of the page document, and the sets of
// types that carry the block attributes. The native side reads these names
// out of stored documents, so they never change.

export const NODE = {
  doc: 'doc',
  paragraph: 'paragraph',
  heading: 'heading',
  text: 'text',
  hardBreak: 'hardBreak',
  blockquote: 'blockquote',
  horizontalRule: 'horizontalRule',
  list: 'list',
  listItem: 'listItem',
  codeBlock: 'codeBlock',
  table: 'table',
  tableRow: 'tableRow',
  tableHeader: 'tableHeader',
  tableCell: 'tableCell',
  recipeBlock: 'recipeBlock',
  decisionBlock: 'decisionBlock',
  qaBlock: 'qaBlock',
  qaPair: 'qaPair',
  chart: 'chart',
  dayMarker: 'dayMarker',
  dateSeparator: 'dateSeparator',
  attachment: 'attachment',
  localImage: 'localImage',
  pageRef: 'pageRef',
  pinRef: 'pinRef',
} as const;
export type NodeName = (typeof NODE)[keyof typeof NODE];

export const MARK = {
  bold: 'bold',
  italic: 'italic',
  strike: 'strike',
  code: 'code',
  underline: 'underline',
  link: 'link',
} as const;
export type MarkName = (typeof MARK)[keyof typeof MARK];

export const NODE_NAMES: ReadonlySet<string> = new Set(Object.values(NODE));
export const MARK_NAMES: ReadonlySet<string> = new Set(Object.values(MARK));

/** Types that carry `blockId` (and `pinId`). */
export const ID_TYPES: ReadonlySet<string> = new Set([
  NODE.paragraph,
  NODE.heading,
  NODE.list,
  NODE.blockquote,
  NODE.qaBlock,
  NODE.table,
  NODE.codeBlock,
  NODE.recipeBlock,
  NODE.decisionBlock,
  NODE.chart,
  NODE.attachment,
]);

/** Types with a `pinId` attribute (a host may be any of these). */
export const PIN_TYPES: ReadonlySet<string> = new Set([...ID_TYPES, NODE.listItem]);

/** Types with a `blockTitle` attribute. */
export const TITLE_TYPES: ReadonlySet<string> = new Set([
  NODE.list,
  NODE.listItem,
  NODE.blockquote,
  NODE.qaBlock,
  NODE.recipeBlock,
  NODE.decisionBlock,
  NODE.table,
  NODE.chart,
  NODE.codeBlock,
]);

/** Titled kinds: blocks drawn with a title slot. */
export const TITLED_KINDS: ReadonlySet<string> = new Set([
  NODE.list,
  NODE.blockquote,
  NODE.qaBlock,
  NODE.recipeBlock,
  NODE.decisionBlock,
  NODE.codeBlock,
  NODE.table,
  NODE.chart,
]);

/** Framed kinds for the selection accent. */
export const FRAMED_KINDS: ReadonlySet<string> = new Set([
  NODE.blockquote,
  NODE.list,
  NODE.codeBlock,
  NODE.recipeBlock,
  NODE.decisionBlock,
  NODE.qaBlock,
  NODE.chart,
  NODE.attachment,
  NODE.table,
]);

export const ATTR = {
  blockId: 'blockId',
  pinId: 'pinId',
  blockTitle: 'blockTitle',
} as const;

/** Transaction metas. */
export const META = {
  blockIdLoad: 'blockIdLoad',
  blockIdFix: 'blockIdFix',
  blockIdBackfill: 'blockIdBackfill',
} as const;

export const LIST_MARKERS = ['bullet', 'task', 'ordered', 'plain'] as const;
export type ListMarker = (typeof LIST_MARKERS)[number];
export const DECISION_STATES = ['standing', 'superseded'] as const;
export type DecisionState = (typeof DECISION_STATES)[number];
export const CHART_KINDS = ['flowchart', 'mindmap', 'timeline'] as const;
export type ChartKind = (typeof CHART_KINDS)[number];
