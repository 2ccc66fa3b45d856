// The slashCommands extension: "/" at the start of a text run or after a
// space offers the block commands in a floating menu at the caret.
import './slash.css';
import { Extension, type Editor, type Range } from '@tiptap/core';
import { PluginKey } from '@tiptap/pm/state';
import Suggestion, { exitSuggestion } from '@tiptap/suggestion';
import { matchNearTrigger } from './trigger';
import { mountCaretMenu } from '../../shell/caretMenu';
import { placeSlashMenuAt } from './place';
import { attachment_add_bytes } from '../../shell/commands';
import {
  SLASH_COMMANDS,
  filterSlash,
  flatItems,
  gridSize,
  moveGrid,
  GRID,
  GRID_START,
  runSlash,
  removeOpenedLine,
  pickedIsImage,
  notImageNotice,
  type SlashCommand,
  type TableSize,
} from './commands';
import { pickFile, type PickFn } from './pick';
import { capRefusal } from '../files/rules';

export interface AttachmentAnswer {
  blob_hash: string;
  filename: string;
  mime_type: string | null;
  size_bytes: number;
  sync: boolean;
  created_at: string | null;
}

export interface SlashOptions {
  /** False renders no floating menu (the phone layout builds its own sheet). */
  floatingMenu: boolean;
  /** Stores the picked file; the attachment_add_bytes command when not given. */
  addBytes: ((bytes: Uint8Array | Blob, filename: string, mimeType: string | null) => Promise<AttachmentAnswer>) | null;
  /** The editor notice; without one the pick messages are dropped. */
  notice: ((text: string) => void) | null;
  /** The file picker (tests may swap it). */
  pick: PickFn;
}

export interface SlashStorage {
  tableGridActive: boolean;
  exitGrid: (() => void) | null;
}

export const slashPluginKey = new PluginKey('slashCommands');

async function defaultAddBytes(bytes: Uint8Array | Blob, filename: string, mimeType: string | null): Promise<AttachmentAnswer> {
  const v: Partial<AttachmentAnswer> | null = await attachment_add_bytes(bytes, filename, mimeType);
  if (!v || typeof v.blob_hash !== 'string' || !/^[0-9a-f]{64}$/.test(v.blob_hash)) throw new Error('the store answered no attachment');
  return {
    blob_hash: v.blob_hash,
    filename: typeof v.filename === 'string' ? v.filename : filename,
    mime_type: typeof v.mime_type === 'string' ? v.mime_type : null,
    size_bytes: typeof v.size_bytes === 'number' ? v.size_bytes : bytes instanceof Blob ? bytes.size : bytes.byteLength,
    sync: v.sync === true,
    created_at: typeof v.created_at === 'string' ? v.created_at : null,
  };
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The image and file commands: pick, check, store, insert at the noted position. */
export async function pickAndInsert(editor: Editor, kind: 'image' | 'file', opened: number | null, o: SlashOptions): Promise<boolean> {
  const noted = editor.state.selection.from;
  const notice = (t: string) => o.notice?.(t);
  const undo = () => {
    if (opened !== null && !editor.isDestroyed) removeOpenedLine(editor, opened);
  };
  const readFail = kind === 'image' ? "couldn't read image: " : "couldn't read file: ";
  const storeFail = kind === 'image' ? "couldn't insert image: " : "couldn't attach file: ";
  let file: File | null;
  try {
    file = await o.pick(kind === 'image' ? 'image/*' : '');
  } catch (e) {
    notice(readFail + errText(e));
    undo();
    return false;
  }
  if (!file) {
    undo();
    return false;
  }
  const name = file.name || 'untitled';
  const mime = file.type || null;
  // Refused before reading: a huge file must not be read whole only to be refused.
  const cap = capRefusal(file.size);
  if (cap) {
    notice(storeFail + cap);
    undo();
    return false;
  }
  if (kind === 'image' && !pickedIsImage(name, mime)) {
    notice(notImageNotice(file.name));
    undo();
    return false;
  }
  // The file goes as it is: the bridge sends a picked file without the
  // page reading it (read whole here, it crossed in pieces and the page
  // held it several times over).
  let dto: AttachmentAnswer;
  try {
    dto = await (o.addBytes ?? defaultAddBytes)(file, name, mime);
  } catch (e) {
    notice(storeFail + errText(e));
    undo();
    return false;
  }
  if (editor.isDestroyed) return false;
  const attrs: Record<string, unknown> = {
    kind,
    blob_hash: dto.blob_hash,
    filename: dto.filename,
    mime_type: dto.mime_type,
    size_bytes: dto.size_bytes,
    sync: dto.sync,
    created_at: dto.created_at,
  };
  if (kind === 'image') attrs.display = 'block';
  const at = Math.max(0, Math.min(noted, editor.state.doc.content.size));
  const node = editor.state.schema.nodes.attachment!.create(attrs);
  editor.view.dispatch(editor.state.tr.insert(at, node).scrollIntoView());
  return true;
}

interface MenuProps {
  editor: Editor;
  range: Range;
  query: string;
  clientRect?: (() => DOMRect | null) | null;
  command: (item: { cmd: SlashCommand; size?: TableSize }) => void;
}

/** The floating menu: rows by section, or the table size grid. */
class SlashMenu {
  el = document.createElement('div');
  private items: SlashCommand[] = [];
  private selected = 0;
  private mode: 'items' | 'grid' = 'items';
  private cell = { ...GRID_START };
  private props: MenuProps;
  private outside = (e: PointerEvent) => {
    if (!this.el.contains(e.target as Node)) exitSuggestion(this.props.editor.view, slashPluginKey);
  };

  constructor(props: MenuProps, private storage: SlashStorage) {
    this.props = props;
    mountCaretMenu(this.el, 'slash-command-menu', 'insert a block');
    document.addEventListener('pointerdown', this.outside, true);
    this.update(props);
  }

  update(props: MenuProps): void {
    this.props = props;
    if (this.mode === 'items') {
      this.items = flatItems(filterSlash(props.query));
      this.selected = Math.min(this.selected, Math.max(0, this.items.length - 1));
    }
    this.draw();
  }

  private run(cmd: SlashCommand): void {
    if (cmd.id === 'table' && this.mode === 'items') {
      this.mode = 'grid';
      this.cell = { ...GRID_START };
      this.storage.tableGridActive = true;
      this.storage.exitGrid = () => this.exitGrid();
      this.draw();
      return;
    }
    this.props.command({ cmd });
  }

  private commitGrid(): void {
    const cmd = SLASH_COMMANDS.find((c) => c.id === 'table')!;
    this.props.command({ cmd, size: gridSize(this.cell.row, this.cell.col) });
  }

  exitGrid(): void {
    this.mode = 'items';
    this.storage.tableGridActive = false;
    this.storage.exitGrid = null;
    this.update(this.props);
  }

  keyDown(e: KeyboardEvent): boolean {
    if (this.mode === 'grid') {
      if (e.key.startsWith('Arrow')) {
        this.cell = moveGrid(this.cell, e.key);
        this.paintGrid();
      } else if (e.key === 'Enter') this.commitGrid();
      // Everything else is swallowed while the grid shows.
      return true;
    }
    const n = this.items.length;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (n) this.selected = (this.selected + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
      this.draw();
      return true;
    }
    if (e.key === 'Enter') {
      const cmd = this.items[this.selected];
      if (cmd) this.run(cmd);
      return true;
    }
    return false;
  }

  private draw(): void {
    this.el.replaceChildren();
    if (this.mode === 'grid') this.drawGrid();
    else this.drawItems();
    this.place();
  }

  private drawItems(): void {
    const groups = filterSlash(this.props.query);
    if (groups.length === 0) {
      const none = document.createElement('div');
      none.className = 'slash-empty';
      none.textContent = 'no matches';
      this.el.append(none);
      return;
    }
    let i = 0;
    for (const g of groups) {
      const head = document.createElement('div');
      head.className = 'slash-section-header';
      head.textContent = g.section;
      this.el.append(head);
      for (const cmd of g.items) {
        const index = i++;
        const row = document.createElement('div');
        row.className = 'slash-command-row' + (index === this.selected ? ' selected' : '');
        row.setAttribute('role', 'option');
        row.setAttribute('aria-selected', String(index === this.selected));
        const title = document.createElement('span');
        title.className = 'slash-command-title';
        title.textContent = cmd.title;
        const desc = document.createElement('span');
        desc.className = 'slash-command-description';
        desc.textContent = cmd.description;
        row.append(title, desc);
        if (cmd.shortcut) {
          const chip = document.createElement('span');
          chip.className = 'slash-shortcut';
          chip.textContent = cmd.shortcut;
          row.append(chip);
        }
        row.addEventListener('mouseenter', () => {
          if (this.selected === index) return;
          this.selected = index;
          this.el.querySelectorAll('.slash-command-row').forEach((r, k) => {
            r.classList.toggle('selected', k === index);
            r.setAttribute('aria-selected', String(k === index));
          });
        });
        row.addEventListener('mousedown', (e) => e.preventDefault());
        row.addEventListener('click', () => this.run(cmd));
        this.el.append(row);
      }
    }
  }

  private drawGrid(): void {
    const wrap = document.createElement('div');
    wrap.className = 'slash-table-grid';
    const back = document.createElement('button');
    back.type = 'button';
    back.className = 'slash-grid-back';
    back.textContent = '‹ table';
    back.addEventListener('mousedown', (e) => e.preventDefault());
    back.addEventListener('click', () => this.exitGrid());
    const grid = document.createElement('div');
    grid.className = 'slash-grid-cells';
    grid.setAttribute('role', 'grid');
    grid.setAttribute('aria-label', 'table size');
    for (let r = 0; r < GRID; r++) {
      for (let c = 0; c < GRID; c++) {
        const cell = document.createElement('div');
        const s = gridSize(r, c);
        cell.className = 'slash-grid-cell';
        cell.setAttribute('role', 'gridcell');
        cell.setAttribute('aria-label', `${s.cols} by ${s.rows}`);
        cell.dataset.row = String(r);
        cell.dataset.col = String(c);
        cell.addEventListener('mouseenter', () => {
          this.cell = { row: r, col: c };
          this.paintGrid();
        });
        cell.addEventListener('mousedown', (e) => e.preventDefault());
        cell.addEventListener('click', () => {
          this.cell = { row: r, col: c };
          this.commitGrid();
        });
        grid.append(cell);
      }
    }
    const caption = document.createElement('div');
    caption.className = 'slash-grid-caption';
    caption.setAttribute('aria-live', 'polite');
    wrap.append(back, grid, caption);
    this.el.append(wrap);
    this.paintGrid();
  }

  /** Marks the cells inside the hovered size and names it, without redrawing. */
  private paintGrid(): void {
    const size = gridSize(this.cell.row, this.cell.col);
    this.el.querySelectorAll<HTMLElement>('.slash-grid-cell').forEach((cell) => {
      const r = Number(cell.dataset.row);
      const c = Number(cell.dataset.col);
      cell.classList.toggle('in-range', r < size.rows && c < size.cols);
      cell.classList.toggle('hovered', r === this.cell.row && c === this.cell.col);
    });
    const caption = this.el.querySelector('.slash-grid-caption');
    if (caption) caption.textContent = `${size.cols} × ${size.rows}`;
  }

  private place(): void {
    placeSlashMenuAt(this.el, this.props.clientRect?.());
  }

  destroy(): void {
    document.removeEventListener('pointerdown', this.outside, true);
    this.el.remove();
    this.storage.tableGridActive = false;
    this.storage.exitGrid = null;
  }
}

export const SlashCommands = Extension.create<SlashOptions, SlashStorage>({
  name: 'slashCommands',
  priority: 1000,
  addOptions() {
    return { floatingMenu: true, addBytes: null, notice: null, pick: pickFile };
  },
  addStorage() {
    return { tableGridActive: false, exitGrid: null };
  },
  addKeyboardShortcuts() {
    return {
      Escape: () => {
        if (!this.storage.tableGridActive) return false;
        this.storage.exitGrid?.();
        return true;
      },
    };
  },
  addProseMirrorPlugins() {
    const options = this.options;
    const storage = this.storage;
    return [
      Suggestion<{ cmd: SlashCommand }, { cmd: SlashCommand; size?: TableSize }>({
        editor: this.editor,
        pluginKey: slashPluginKey,
        char: '/',
        findSuggestionMatch: matchNearTrigger,
        allow: ({ state, range }) => {
          const $from = state.doc.resolve(range.from);
          if ($from.parent.type.name === 'codeBlock') return false;
          const codeMark = state.schema.marks.code;
          const at = state.doc.nodeAt(range.from);
          return !(codeMark && at?.marks.some((m) => m.type === codeMark));
        },
        items: ({ query }) => flatItems(filterSlash(query)).map((cmd) => ({ cmd })),
        command: ({ editor, range, props }) => {
          const { cmd, size } = props;
          const { opened } = runSlash(editor, range, cmd, size);
          if (cmd.id === 'image' || cmd.id === 'file') void pickAndInsert(editor, cmd.id, opened, options);
        },
        render: () => {
          let menu: SlashMenu | null = null;
          return {
            onStart: (props) => {
              if (!options.floatingMenu) return;
              menu = new SlashMenu(props as unknown as MenuProps, storage);
            },
            onUpdate: (props) => menu?.update(props as unknown as MenuProps),
            onKeyDown: ({ event }) => menu?.keyDown(event) ?? false,
            onExit: () => {
              menu?.destroy();
              menu = null;
            },
          };
        },
      }),
    ];
  },
});
