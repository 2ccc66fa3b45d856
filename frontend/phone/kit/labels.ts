// The kit's one label table (strips, the primary action, the gate), the
// row kinds and the strip helpers.

export const BUTTON_LABELS: Readonly<Record<string, string>> = {
  type: 'turn into',
  bold: 'bold',
  italic: 'italic',
  strike: 'strike',
  code: 'code',
  link: 'link',
  list: 'list',
  pin: 'pin',
  'pin-selection': 'pin selection',
  copy: 'copy',
  insert: 'insert',
  'setup-next': 'next',
  'setup-turn-on': 'turn on',
  undo: 'undo',
  indent: 'indent',
  outdent: 'outdent',
  'keyboard-down': 'hide keyboard',
  field: 'find',
  prev: 'previous',
  next: 'next',
  close: 'close',
  unlock: 'unlock',
  'gate-next': 'next',
  'gate-begin': 'begin',
  'setup-connect': 'connect',
};

export function buttonLabel(id: string): string {
  return Object.hasOwn(BUTTON_LABELS, id) ? BUTTON_LABELS[id]! : id;
}

export const ROW_KINDS = ['push', 'action', 'choice', 'destructive', 'toggle', 'value'] as const;
export type RowKind = (typeof ROW_KINDS)[number];

export interface RowShape {
  kind?: string;
  destructive?: boolean;
  toggle?: boolean;
  selectable?: boolean; // has an onSelect
}

// An explicit kind outside the six is a programming error.
export function rowKind(r: RowShape): RowKind {
  if (r.kind !== undefined) {
    if (!(ROW_KINDS as readonly string[]).includes(r.kind)) throw new Error(`rowKind: unknown kind "${r.kind}"`);
    return r.kind as RowKind;
  }
  if (r.destructive) return 'destructive';
  if (r.toggle) return 'toggle';
  if (r.selectable) return 'push';
  return 'value';
}

export function rowTone(kind: RowKind): 'accent' | 'warm' | 'ink' {
  if (kind === 'action') return 'accent';
  if (kind === 'destructive') return 'warm';
  return 'ink';
}

export const STRIP_FIT_MAX = 6;
export const stripFits = (count: number) => count <= STRIP_FIT_MAX;

// The ids of the label table whose mark is active.
export function activeIdsFromMarks(marks: Readonly<Record<string, boolean | undefined>>): string[] {
  return Object.keys(BUTTON_LABELS).filter((id) => marks[id] === true);
}

export interface EditorAbilities {
  canUndo: boolean;
  // null while the selection is not known
  selectionNonEmpty: boolean | null;
  canIndent: boolean;
  canOutdent: boolean;
}

export function unavailableIds(a: EditorAbilities): string[] {
  const out: string[] = [];
  if (!a.canUndo) out.push('undo');
  if (a.selectionNonEmpty !== true) out.push('pin-selection');
  if (!a.canIndent) out.push('indent');
  if (!a.canOutdent) out.push('outdent');
  return out;
}

export function shownIds(buttons: readonly string[], unavailable: readonly string[]): string[] {
  const gone = new Set(unavailable);
  return buttons.filter((id) => !gone.has(id));
}

export function disabledShownIds(disabled: readonly string[], shown: readonly string[]): string[] {
  const visible = new Set(shown);
  return disabled.filter((id) => visible.has(id));
}
