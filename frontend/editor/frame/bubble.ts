// The formatting bubble's buttons, as a table, and what each does to the
// editor. The link field and the selection pin are the frame's own: their
// buttons carry no command here.
import type { Editor } from '@tiptap/core';
import type { IconName } from '../icons/icons';
import { nextMarker } from './rules';

export type BubbleCommand =
  | 'bold'
  | 'italic'
  | 'strike'
  | 'code'
  | 'link'
  | 'pin'
  | 'clear'
  | 'h1'
  | 'h2'
  | 'h3'
  | 'blockquote'
  | 'bullet'
  | 'ordered'
  | 'task';

export interface BubbleButton {
  id: BubbleCommand;
  label: string;
  icon?: IconName;
  title: string;
}

export const BUBBLE_TOP: readonly BubbleButton[] = [
  { id: 'bold', label: 'B', title: 'bold' },
  { id: 'italic', label: 'I', title: 'italic' },
  { id: 'strike', label: 'S', title: 'strike' },
  { id: 'code', label: '‹›', title: 'inline code' },
  { id: 'link', label: 'link', icon: 'link', title: 'link' },
  { id: 'pin', label: 'pin', icon: 'pin', title: 'pin selection' },
  { id: 'clear', label: 'clear', icon: 'erase', title: 'clear formatting' },
];

// Shown when the selection starts at the start of its block.
export const BUBBLE_BOTTOM: readonly BubbleButton[] = [
  { id: 'h1', label: 'h1', title: 'heading 1' },
  { id: 'h2', label: 'h2', title: 'heading 2' },
  { id: 'h3', label: 'h3', title: 'heading 3' },
  { id: 'blockquote', label: '>', title: 'blockquote' },
  { id: 'bullet', label: '-', title: 'bullet list' },
  { id: 'ordered', label: '1.', title: 'ordered list' },
  { id: 'task', label: '[ ]', title: 'task list' },
];

const MARKS = { bold: 'bold', italic: 'italic', strike: 'strike', code: 'code' } as const;
const LEVELS = { h1: 1, h2: 2, h3: 3 } as const;

/** The marker of the list item around the caret, or null outside a list. */
export function markerOfItem(ed: Editor): string | null {
  const from$ = ed.state.selection.$from;
  for (let d = from$.depth; d >= 1; d--) {
    const n = from$.node(d);
    if (n.type.name === 'listItem') return (n.attrs.marker as string) || 'bullet';
  }
  return null;
}

export function bubbleActive(ed: Editor, id: BubbleCommand): boolean {
  if (id in MARKS) return ed.isActive(MARKS[id as keyof typeof MARKS]);
  if (id in LEVELS) return ed.isActive('heading', { level: LEVELS[id as keyof typeof LEVELS] });
  switch (id) {
    case 'link':
    case 'blockquote':
      return ed.isActive(id);
    case 'bullet':
    case 'ordered':
    case 'task':
      return markerOfItem(ed) === id;
    default:
      return false;
  }
}

/** Runs an editing button's command, the selection kept. */
export function runBubbleCommand(ed: Editor, id: Exclude<BubbleCommand, 'link' | 'pin'>): void {
  const chain = ed.chain().focus();
  switch (id) {
    case 'bold':
      chain.toggleBold().run();
      return;
    case 'italic':
      chain.toggleItalic().run();
      return;
    case 'strike':
      chain.toggleStrike().run();
      return;
    case 'code':
      chain.toggleCode().run();
      return;
    case 'clear':
      chain.unsetAllMarks();
      if (ed.isActive('heading')) chain.setNode('paragraph');
      chain.run();
      return;
    case 'h1':
    case 'h2':
    case 'h3':
      chain.toggleHeading({ level: LEVELS[id] }).run();
      return;
    case 'blockquote':
      chain.toggleBlockquote().run();
      return;
    case 'bullet':
    case 'ordered':
    case 'task': {
      const next = nextMarker(markerOfItem(ed), id);
      (chain as unknown as { setMarker(m: string): { run(): boolean } }).setMarker(next).run();
      return;
    }
  }
}
