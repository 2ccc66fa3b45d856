// The mentionCommand extension: "@" at the start of a text run or after a
// space opens the mention menu; choosing an entry inserts a `pageRef` or
// `pinRef`, or a pending `pageRef` and then asks the owner to create the
// trail and page it will point at.
import { textWithIcons } from '../icons/icons';
import './mentions.css';
import { Extension, type Editor, type Range } from '@tiptap/core';
import { PluginKey } from '@tiptap/pm/state';
import Suggestion, { exitSuggestion } from '@tiptap/suggestion';
import { matchNearTrigger } from '../slash/trigger';
import { mountCaretMenu, placeMenuAtCaret } from '../../shell/caretMenu';
import {
  MentionSearch,
  createItems,
  keptSelection,
  menuEntries,
  menuKey,
  menuWidth,
  rowText,
  toggledMode,
  type CreateKind,
  type CurrentTrail,
  type MentionFetchers,
  type MentionItem,
  type MentionMode,
} from './items';

export interface MentionOptions {
  /** Called after a create row inserted its pending reference. */
  onCreate: ((query: string, kind: CreateKind, mode: MentionMode) => void) | null;
  /** The trail of the edited page, or null. */
  currentTrail: () => CurrentTrail | null;
  /** False renders no menu (the phone layout draws its own from `onSession`). */
  floatingMenu: boolean;
  /** Told when the mention query starts, changes and ends (null). */
  onSession: ((session: MentionSession | null) => void) | null;
  /** The search requests (tests may swap them). */
  fetchers: MentionFetchers | null;
}

export interface MentionSession {
  query: string;
  range: Range;
  choose: (item: MentionItem) => void;
}

export const mentionPluginKey = new PluginKey('mentionCommand');

/** Deletes the at sign and its query, then inserts what the item stands for. */
export function chooseMentionItem(editor: Editor, range: Range, item: MentionItem, onCreate: MentionOptions['onCreate']): boolean {
  if (editor.isDestroyed) return false;
  let node: { type: string; attrs: Record<string, unknown> };
  if (item.kind === 'ref') node = { type: 'pageRef', attrs: { targetId: item.pageId, labelSnapshot: item.label } };
  else if (item.kind === 'pin-ref') node = { type: 'pinRef', attrs: { pinId: item.pinId, labelSnapshot: item.label } };
  else {
    if (item.query.trim() === '') return false;
    node = { type: 'pageRef', attrs: { targetId: null, labelSnapshot: item.query.trim() } };
  }
  const ok = editor.chain().focus().deleteRange(range).insertContent(node).run();
  if (ok && (item.kind === 'create-subtrail' || item.kind === 'create-toplevel')) {
    onCreate?.(item.query.trim(), item.kind === 'create-subtrail' ? 'subtrail' : 'toplevel', item.mode);
  }
  return ok;
}

interface MenuProps {
  editor: Editor;
  range: Range;
  query: string;
  clientRect?: (() => DOMRect | null) | null;
  command: (item: MentionItem) => void;
}

/** The floating menu at the caret. */
class MentionMenu {
  el = document.createElement('div');
  private items: MentionItem[] = [];
  private selected = 0;
  private asked: string | null = null;
  private props: MenuProps;
  private outside = (e: PointerEvent) => {
    if (!this.el.contains(e.target as Node)) exitSuggestion(this.props.editor.view, mentionPluginKey);
  };

  constructor(
    props: MenuProps,
    private search: MentionSearch,
    private current: () => CurrentTrail | null,
  ) {
    this.props = props;
    mountCaretMenu(this.el, 'mention-command-menu', 'link a page, pin or trail');
    document.addEventListener('pointerdown', this.outside, true);
    this.update(props);
  }

  update(props: MenuProps): void {
    this.props = props;
    if (props.query !== this.asked) {
      this.asked = props.query;
      // The create rows need no answer: they follow the query at once, so
      // Enter never creates a trail named after an older query.
      const kept = this.items.filter((i) => i.kind === 'ref' || i.kind === 'pin-ref');
      this.setItems([...kept, ...createItems(props.query, this.current())]);
      const query = props.query;
      void this.search.run(query, this.current()).then((items) => {
        if (items && this.el.isConnected && this.asked === query) this.setItems(items);
      });
    }
    this.draw();
  }

  private setItems(items: MentionItem[]): void {
    this.items = items;
    this.selected = keptSelection(this.selected, items.length);
    this.draw();
  }

  keyDown(e: KeyboardEvent): boolean {
    const a = menuKey(e.key, this.items, this.selected);
    if (!a.taken) return false;
    this.selected = a.selected;
    if (a.toggled) {
      const item = this.items[a.selected];
      if (item && (item.kind === 'create-subtrail' || item.kind === 'create-toplevel')) {
        this.items[a.selected] = { ...item, mode: toggledMode(item.mode) };
      }
    }
    if (a.choose) {
      const item = this.items[this.selected];
      if (item) this.props.command(item);
      return true;
    }
    this.draw();
    return true;
  }

  private draw(): void {
    const el = this.el;
    el.replaceChildren();
    const w = menuWidth(window.innerWidth);
    el.style.minWidth = `${w.min}px`;
    el.style.maxWidth = `${w.max}px`;
    if (this.items.length === 0) {
      const none = document.createElement('div');
      none.className = 'mention-empty';
      none.textContent = 'type a name';
      el.append(none);
    }
    for (const entry of menuEntries(this.items)) {
      if (entry.type === 'header') {
        if (entry.divider) {
          const hr = document.createElement('div');
          hr.className = 'mention-divider';
          el.append(hr);
        }
        const head = document.createElement('div');
        head.className = `mention-group-header mention-group-${entry.group}`;
        head.textContent = entry.group;
        el.append(head);
        continue;
      }
      el.append(this.row(entry.index));
    }
    this.place();
  }

  private row(index: number): HTMLElement {
    const item = this.items[index]!;
    const selected = index === this.selected;
    const t = rowText(item, selected);
    const row = document.createElement('div');
    row.className = `mention-row mention-row-${item.kind}` + (selected ? ' selected' : '');
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', String(selected));
    if (t.lead) {
      const lead = document.createElement('span');
      lead.className = 'mention-row-lead';
      lead.append(...textWithIcons(t.lead));
      row.append(lead);
    }
    const label = document.createElement('span');
    label.className = 'mention-row-label';
    label.textContent = t.label;
    row.append(label);
    if (t.aside) {
      const aside = document.createElement('span');
      aside.className = 'mention-row-aside';
      aside.textContent = t.aside;
      row.append(aside);
    }
    if (t.hint) {
      const hint = document.createElement('span');
      hint.className = 'mention-row-hint';
      hint.append(...textWithIcons(t.hint));
      row.append(hint);
    }
    row.addEventListener('mousedown', (e) => e.preventDefault());
    row.addEventListener('click', () => this.props.command(item));
    return row;
  }

  private place(): void {
    placeMenuAtCaret(this.el, this.props.clientRect?.());
  }

  destroy(): void {
    this.search.cancel();
    document.removeEventListener('pointerdown', this.outside, true);
    this.el.remove();
    this.items = [];
  }
}

export const MentionCommand = Extension.create<MentionOptions>({
  name: 'mentionCommand',
  priority: 1000,
  addOptions() {
    return { onCreate: null, currentTrail: () => null, floatingMenu: true, onSession: null, fetchers: null };
  },
  addProseMirrorPlugins() {
    const options = this.options;
    const search = new MentionSearch(options.fetchers ?? undefined);
    const session = (props: MenuProps | null) => {
      if (!options.onSession) return;
      options.onSession(props ? { query: props.query, range: props.range, choose: (item) => props.command(item) } : null);
    };
    return [
      Suggestion<MentionItem, MentionItem>({
        editor: this.editor,
        pluginKey: mentionPluginKey,
        char: '@',
        findSuggestionMatch: matchNearTrigger,
        allowSpaces: false,
        allow: ({ state, range }) => {
          const $from = state.doc.resolve(range.from);
          if ($from.parent.type.name === 'codeBlock') return false;
          const codeMark = state.schema.marks.code;
          const at = state.doc.nodeAt(range.from);
          return !(codeMark && at?.marks.some((m) => m.type === codeMark));
        },
        command: ({ editor, range, props }) => {
          chooseMentionItem(editor, range, props, options.onCreate);
        },
        render: () => {
          let menu: MentionMenu | null = null;
          return {
            onStart: (props) => {
              session(props as unknown as MenuProps);
              if (options.floatingMenu) menu = new MentionMenu(props as unknown as MenuProps, search, options.currentTrail);
            },
            onUpdate: (props) => {
              session(props as unknown as MenuProps);
              menu?.update(props as unknown as MenuProps);
            },
            onKeyDown: ({ event }) => menu?.keyDown(event) ?? false,
            onExit: () => {
              session(null);
              menu?.destroy();
              menu = null;
            },
          };
        },
      }),
    ];
  },
});

/** The extension for the `mentionCommand` slot of the live list. */
export function mentionExtension(options: Partial<MentionOptions> = {}): Extension<MentionOptions> {
  return MentionCommand.configure(options);
}
