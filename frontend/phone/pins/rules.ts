// The phone's pin screens: a pin's label, what its title field holds, the
// form its content takes, its provenance and rows, when a pin can go on the
// page, and how a pending edit is saved (or rolled back) through the pin
// write path the desktop uses.
import type { NodeJSON } from '../../editor/schema/json';
import {
  carries,
  cut,
  displayKind,
  looksLikeJSON,
  NOTICE_EDIT,
  parsedContent,
  plainText,
  titleOnRecord,
  type Pin,
} from '../../views/pins/model';
import { linesToInline, writePin, type PinEdit, type WriteDeps } from '../../views/pins/writePath';
import { readingDate } from '../memory/rules';

export { NOTICE_EDIT, type Pin };

const firstLine = (s: string) => s.split(/\r\n|\r|\n/)[0]!.trim();

/** The title when it is a real one, else the first line of the text (both cut to 60), else the kind. */
export function pinLabel(pin: Pick<Pin, 'title' | 'content' | 'object_type'>): string {
  const title = (pin.title ?? '').trim();
  if (title !== '' && !looksLikeJSON(title)) return cut(title, 60);
  const line = firstLine(plainText(pin.content));
  if (line !== '') return cut(line, 60);
  return displayKind(pin);
}

/** What the title field starts with: empty when the title is JSON-looking or only repeats the text's first line. */
export function titleFieldValue(pin: Pick<Pin, 'title' | 'content'>): string {
  const title = (pin.title ?? '').trim();
  if (title === '' || looksLikeJSON(title)) return '';
  const line = firstLine(plainText(pin.content));
  if (title === line) return '';
  if (title.endsWith('…') && line.startsWith(title.slice(0, -1))) return '';
  return title;
}

export type ContentForm = { kind: 'text'; text: string } | { kind: 'doc'; doc: NodeJSON } | { kind: 'none' };

function paragraphsOf(text: string): NodeJSON {
  return {
    type: 'doc',
    content: text.split(/\r\n|\r|\n/).map((line) => (line === '' ? { type: 'paragraph' } : { type: 'paragraph', content: [{ type: 'text', text: line }] })),
  };
}

/** A plain-text note is edited as text; anything else as a document, when one can be made. */
export function contentForm(pin: Pick<Pin, 'object_type' | 'content'>): ContentForm {
  const content = pin.content ?? '';
  if (pin.object_type === 'note' && !looksLikeJSON(content)) return { kind: 'text', text: content };
  if (content.trim() === '') return { kind: 'none' };
  if (!looksLikeJSON(content)) return { kind: 'doc', doc: paragraphsOf(content) };
  const parsed = parsedContent(content);
  if (!parsed) return { kind: 'none' };
  if (Array.isArray(parsed)) return { kind: 'doc', doc: { type: 'doc', content: parsed } };
  if (parsed.type === 'doc') return { kind: 'doc', doc: parsed };
  return { kind: 'doc', doc: { type: 'doc', content: [parsed] } };
}

const dayOf = (iso: string | null | undefined) => (iso ?? '').slice(0, 10);

export function pinProvenance(
  pin: Pick<Pin, 'status' | 'created_at' | 'updated_at' | 'diverged'>,
  trailName: string | null,
  today: string,
): string {
  const kept = readingDate(dayOf(pin.created_at), today);
  const edited = readingDate(dayOf(pin.updated_at), today);
  if (pin.status === 'orphaned') return ['source removed', `cached on ${edited}`, `kept ${kept}`].join(' · ');
  const parts = [`from ${trailName ?? 'not on a trail'}`, `kept ${kept}`];
  if (dayOf(pin.updated_at) !== '' && dayOf(pin.updated_at) !== dayOf(pin.created_at)) parts.push(`edited ${edited}`);
  if (pin.diverged) parts.push('changed elsewhere');
  return parts.join(' · ');
}

/** The trail row's value: the name with white space collapsed, cut to 36. */
export function trailValue(pin: Pick<Pin, 'lineage_id'>, name: string | null): string {
  if (pin.lineage_id === null) return 'no trail';
  if (name === null) return '';
  return cut(name.replace(/\s+/g, ' ').trim(), 36);
}

export interface PageFacts {
  pageOpen: boolean;
  writable: boolean;
  pageTrail: string | null;
}

/** "put on page" only on a writable open page of the screen's trail. */
export const canPutOnPage = (page: PageFacts, screenTrail: string | null) =>
  page.pageOpen && page.writable && page.pageTrail === screenTrail;

export type PinRowId = 'open-source' | 'trail' | 'carry' | 'status' | 'unpin';
export interface PinRow {
  id: PinRowId;
  label: string;
}

export function pinRows(pin: Pick<Pin, 'status' | 'source_page_id' | 'lineage_id' | 'auto_insert'>): PinRow[] {
  const orphaned = pin.status === 'orphaned';
  const rows: PinRow[] = [];
  if (!orphaned && pin.source_page_id) rows.push({ id: 'open-source', label: 'open the page it came from' });
  rows.push({ id: 'trail', label: 'trail' });
  if (pin.lineage_id !== null && !orphaned) rows.push({ id: 'carry', label: carries(pin) ? 'stop carrying forward' : 'carry forward' });
  rows.push({ id: 'status', label: pin.status === 'closed' ? 'reopen' : 'close' });
  rows.push({ id: 'unpin', label: 'unpin' });
  return rows;
}

// ---- saving the pending edit -----------------------------------------------

export interface PendingEdit {
  title: string;
  // the edited text of a plain-text note, or the editor's document
  text?: string;
  doc?: NodeJSON;
  contentChanged: boolean;
}

export interface SaveDeps {
  write: WriteDeps;
  // sets the title on the nodes hosting the pin; answers whether it landed
  setHostTitle(pin: Pin, title: string | null): Promise<boolean>;
  // puts the pin in every list that shows it
  apply(pin: Pin): void;
  toast(message: string): void;
  log(message: string, err?: unknown): void;
}

export type SaveOutcome = 'nothing' | 'saved' | 'rolled-back';

function contentEdit(pin: Pin, edit: PendingEdit, content: string, title: string | null): PinEdit {
  if (edit.text !== undefined) {
    const text = edit.text;
    return {
      make: (host) => (host.type === 'paragraph' || host.type === 'heading' ? { ...host, content: linesToInline(text) } : null),
      record: () => ({ content, title }),
    };
  }
  const nodes = (edit.doc?.content ?? []).map((n) => ({ ...n, attrs: { ...(n.attrs ?? {}), pinId: pin.id } }));
  return {
    make: () => (nodes.length === 0 ? null : nodes.length === 1 ? nodes[0]! : { type: 'doc', content: nodes }),
    record: () => ({ content, title }),
  };
}

/** Writes the edit to the first target that takes it; when none does, every list gets the stored pin back. */
export async function savePinEdit(pin: Pin, edit: PendingEdit, deps: SaveDeps): Promise<SaveOutcome> {
  const stored = (pin.title ?? '').trim() || null;
  const title = edit.title.trim() || null;
  const titleChanged = title !== stored;
  if (!titleChanged && !edit.contentChanged) return 'nothing';
  const content = edit.text ?? (edit.doc ? JSON.stringify(edit.doc) : pin.content);
  deps.apply({ ...pin, title, content });
  const onHost = !titleOnRecord(pin, deps.write.editorDoc);
  let took = false;
  if (edit.contentChanged) {
    const target = await writePin(pin, contentEdit(pin, edit, content, title), deps.write);
    took = target !== null;
    if (target !== null && target !== 'row' && titleChanged) {
      if (onHost) await deps.setHostTitle(pin, title);
      else {
        try {
          await deps.write.saveRecord(pin.id, content, title);
        } catch (err) {
          deps.log("shell: could not save the pin's title", err);
        }
      }
    }
  } else if (onHost) {
    took = await deps.setHostTitle(pin, title);
  } else {
    try {
      await deps.write.saveRecord(pin.id, pin.content, title);
      took = true;
    } catch (err) {
      deps.log('shell: could not save the pin', err);
    }
  }
  if (took) return 'saved';
  deps.apply(pin);
  deps.toast(NOTICE_EDIT);
  return 'rolled-back';
}

/** Flips carrying forward at once; a refused change turns the flag back, so the list never shows what was not stored. */
export async function toggleCarry(
  pin: Pin,
  apply: (pin: Pin) => void,
  store: (id: string, on: boolean) => Promise<unknown>,
): Promise<boolean> {
  const was = carries(pin);
  apply({ ...pin, auto_insert: !was });
  try {
    await store(pin.id, !was);
    return true;
  } catch {
    console.warn('shell: could not change what the pin carries');
    apply({ ...pin, auto_insert: was });
    return false;
  }
}
