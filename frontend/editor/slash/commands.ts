// The slash menu's command list, its filter, the table size grid and what
// each command does at the caret. The phone layout builds its insert sheet
// from the same list.
import type { Editor, Range } from '@tiptap/core';
import { TextSelection } from '@tiptap/pm/state';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { MarkerChoice } from '../blocks/lists';
import { titleStorage } from '../blocks/frame';
import { focusTitleSlot } from '../blocks/keys';

export interface TableSize {
  rows: number;
  cols: number;
}

export type SlashRun = (editor: Editor, size?: TableSize) => boolean | Promise<boolean>;

export interface SlashCommand {
  title: string;
  description: string;
  section: string;
  shortcut?: string;
  /** Gets its own line when typed after text in a top-level text block. */
  opensLine: boolean;
  /** Runs the two follow-ups (leading paragraph, title focus). */
  followUps: boolean;
  id: SlashId;
}

export type SlashId =
  | 'h1' | 'h2' | 'h3' | 'task' | 'bullet' | 'numbered' | 'text' | 'strike' | 'code' | 'codeBlock'
  | 'table' | 'outline' | 'recipe' | 'decision' | 'chart' | 'qa' | 'blockquote' | 'divider' | 'image' | 'file';

const c = (id: SlashId, title: string, description: string, section: string, shortcut: string | undefined, opensLine: boolean, followUps: boolean): SlashCommand => ({
  id,
  title,
  description,
  section,
  ...(shortcut ? { shortcut } : {}),
  opensLine,
  followUps,
});

export const SLASH_COMMANDS: readonly SlashCommand[] = [
  c('h1', 'heading 1', 'page title', 'structure', '#', false, false),
  c('h2', 'heading 2', 'section heading', 'structure', '##', false, false),
  c('h3', 'heading 3', 'sub-section', 'structure', '###', false, false),
  c('task', 'task', 'checkbox', 'lists', '[ ]', true, true),
  c('bullet', 'bullet', 'unordered', 'lists', '-', true, true),
  c('numbered', 'numbered', 'ordered', 'lists', '1.', true, true),
  c('text', 'text', 'remove marker', 'structure', undefined, false, false),
  c('strike', 'strikethrough', "cross out, don't delete", 'inline & code', '~~', false, false),
  c('code', 'code', 'inline monospace', 'inline & code', '`', false, false),
  c('codeBlock', 'code block', 'fenced snippet', 'inline & code', '```', true, true),
  c('table', 'table', 'rows × cols', 'quorvel blocks', undefined, true, true),
  c('outline', 'outline', 'structure your thinking', 'quorvel blocks', undefined, true, true),
  c('recipe', 'recipe', 'given · do · result', 'quorvel blocks', undefined, true, true),
  c('decision', 'decision', 'considered · chose · because', 'quorvel blocks', undefined, true, true),
  c('chart', 'chart', 'visual diagram', 'quorvel blocks', undefined, true, false),
  c('qa', 'q&a', 'question and answer', 'quorvel blocks', undefined, true, true),
  c('blockquote', 'blockquote', 'quoted text', 'inline & code', '>', true, false),
  c('divider', 'divider', 'horizontal line', 'inline & code', '---', true, false),
  c('image', 'image', 'insert local image', 'quorvel blocks', undefined, true, false),
  c('file', 'file', 'attach a file', 'quorvel blocks', undefined, true, false),
];

export interface SlashGroup {
  section: string;
  items: SlashCommand[];
}

/** Commands whose title holds the query (case-insensitive), grouped by section in list order. */
export function filterSlash(query: string, list: readonly SlashCommand[] = SLASH_COMMANDS): SlashGroup[] {
  const q = query.toLowerCase();
  const groups: SlashGroup[] = [];
  for (const cmd of list) {
    if (!cmd.title.toLowerCase().includes(q)) continue;
    let g = groups.find((x) => x.section === cmd.section);
    if (!g) groups.push((g = { section: cmd.section, items: [] }));
    g.items.push(cmd);
  }
  return groups;
}

/** The flat order the menu shows (and arrows move through). */
export function flatItems(groups: readonly SlashGroup[]): SlashCommand[] {
  return groups.flatMap((g) => g.items);
}

export const GRID = 6;
export const GRID_START = { row: 2, col: 2 };
export const DEFAULT_TABLE: TableSize = { rows: 3, cols: 3 };

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The table size a grid cell (row, column from 0) stands for. */
export function gridSize(row: number, col: number): TableSize {
  return { rows: clamp(row + 1, 2, 6), cols: clamp(col + 1, 1, 6) };
}

export function moveGrid(cell: { row: number; col: number }, key: string): { row: number; col: number } {
  const d: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
  const [dr, dc] = d[key] ?? [0, 0];
  return { row: clamp(cell.row + dr, 0, GRID - 1), col: clamp(cell.col + dc, 0, GRID - 1) };
}

const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'bmp', 'svg', 'ico', 'heic', 'heif']);
const GENERIC = new Set(['application/octet-stream', 'content/unknown']);

/** Whether a picked file counts as an image for the image command. */
export function pickedIsImage(name: string, mime: string | null | undefined): boolean {
  const m = (mime ?? '').toLowerCase();
  if (m && !GENERIC.has(m)) return m.startsWith('image/');
  const i = name.lastIndexOf('.');
  return i >= 0 && IMAGE_EXTS.has(name.slice(i + 1).toLowerCase());
}

export function notImageNotice(name: string | null | undefined): string {
  return `${name ? `"${name}"` : 'that file'} is not an image — use /file to attach it instead.`;
}

// ---- running ---------------------------------------------------------------

/** When the caret sits in a top-level text block with content, an empty paragraph after it takes the caret. Answers its position. */
export function openLine(editor: Editor): number | null {
  const { state } = editor;
  const { $from } = state.selection;
  if ($from.depth !== 1 || !$from.parent.isTextblock || $from.parent.content.size === 0) return null;
  const at = $from.after(1);
  const tr = state.tr.insert(at, state.schema.nodes.paragraph!.create());
  tr.setSelection(TextSelection.create(tr.doc, at + 1));
  editor.view.dispatch(tr);
  return at;
}

/** Removes an opened line again while it is still an empty top-level text block. */
export function removeOpenedLine(editor: Editor, at: number): void {
  const node = editor.state.doc.nodeAt(at);
  if (!node || !node.isTextblock || node.content.size !== 0 || editor.state.doc.resolve(at).depth !== 0) return;
  if (editor.state.doc.childCount === 1) return;
  const tr = editor.state.tr.delete(at, at + node.nodeSize);
  tr.setSelection(TextSelection.near(tr.doc.resolve(Math.max(0, at - 1)), -1));
  editor.view.dispatch(tr);
}

const LEAD_OK = new Set(['paragraph', 'heading', 'list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'codeBlock', 'table']);
// A table is left out: what is typed after inserting one belongs in its first cell.
const FOCUS_KINDS = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock']);

export function followUps(editor: Editor, id: SlashId): void {
  const { state } = editor;
  const first = state.doc.firstChild;
  if (first && !LEAD_OK.has(first.type.name)) {
    const tr = state.tr.insert(0, state.schema.nodes.paragraph!.create());
    editor.view.dispatch(tr);
  }
  if (id === 'codeBlock') return;
  const $from = editor.state.selection.$from;
  if ($from.depth < 1) return;
  const top = $from.node(1);
  if (!FOCUS_KINDS.has(top.type.name)) return;
  const pos = $from.before(1);
  // A view made after this takes the focus itself; one already drawn is focused here.
  if (focusTitleSlot(editor, pos)) return;
  titleStorage(editor).pendingFocusPos = pos;
}

function structured(editor: Editor, make: (p: () => PMNode) => PMNode): boolean {
  const { state } = editor;
  const para = () => state.schema.nodes.paragraph!.create();
  const block = make(para);
  const { $from } = state.selection;
  const tr = state.tr;
  let at: number;
  if ($from.depth === 1 && $from.parent.type.name === 'paragraph' && $from.parent.content.size === 0) {
    at = $from.before(1);
    tr.replaceWith(at, $from.after(1), block);
  } else {
    tr.replaceSelectionWith(block);
    at = -1;
    tr.doc.descendants((n, p) => {
      if (at < 0 && n === block) at = p;
      return at < 0;
    });
    if (at < 0) return false;
  }
  const sel = TextSelection.findFrom(tr.doc.resolve(at + 1), 1, true);
  if (sel) tr.setSelection(sel);
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

export function insertRecipe(editor: Editor): boolean {
  const s = editor.schema.nodes;
  return structured(editor, (p) => s.recipeBlock!.create(null, [p(), s.list!.create(null, s.listItem!.create({ marker: 'ordered' }, p())), p()]));
}

export function insertDecision(editor: Editor): boolean {
  const s = editor.schema.nodes;
  return structured(editor, (p) => s.decisionBlock!.create(null, [s.list!.create(null, s.listItem!.create({ marker: 'bullet' }, p())), p(), p()]));
}

export function insertQa(editor: Editor): boolean {
  const s = editor.schema.nodes;
  return structured(editor, (p) => s.qaBlock!.create(null, s.qaPair!.create(null, [p(), p()])));
}

/** Runs a command whose trigger text is already gone (pickers excluded). */
export function runBlockCommand(editor: Editor, id: SlashId, size: TableSize = DEFAULT_TABLE): boolean {
  const cmds = editor.commands;
  const marker = (m: MarkerChoice) => cmds.setMarker(m);
  switch (id) {
    case 'h1':
    case 'h2':
    case 'h3':
      return cmds.setNode('heading', { level: Number(id.slice(1)) });
    case 'task':
      return marker('task');
    case 'bullet':
      return marker('bullet');
    case 'numbered':
      return marker('ordered');
    case 'text':
      return marker('plain');
    case 'strike':
      return cmds.toggleStrike();
    case 'code':
      return cmds.toggleCode();
    case 'codeBlock':
      return cmds.setCodeBlock();
    case 'table':
      return cmds.insertTable({ rows: size.rows, cols: size.cols, withHeaderRow: true });
    case 'outline':
      return cmds.toggleBlockquote();
    case 'blockquote':
      return cmds.setBlockquote();
    case 'recipe':
      return insertRecipe(editor);
    case 'decision':
      return insertDecision(editor);
    case 'qa':
      return insertQa(editor);
    case 'divider':
      return cmds.setHorizontalRule();
    case 'chart':
      return cmds.openChartBuilder({ mode: 'create' });
    default:
      return false;
  }
}

/** The whole run: trigger gone, line opened, command, follow-ups. Pickers go through `pickAndInsert`. */
export function runSlash(editor: Editor, range: Range, cmd: SlashCommand, size?: TableSize): { opened: number | null; ok: boolean } {
  editor.chain().deleteRange(range).run();
  const opened = cmd.opensLine ? openLine(editor) : null;
  if (cmd.id === 'image' || cmd.id === 'file') return { opened, ok: true };
  const ok = runBlockCommand(editor, cmd.id, size);
  if (ok && cmd.followUps) followUps(editor, cmd.id);
  return { opened, ok };
}
