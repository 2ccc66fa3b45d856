// The way an edit of a pin reaches storage: the open editor when the pin's
// page is open, else the stored source page, else the pin record. A target
// that fails is logged and the next one is tried.
import { isObject, type NodeJSON } from '../../editor/schema/json';
import { spliceNodeAtPinIdJSON } from '../../editor/schema/pins';
import { failureText } from '../rail/trails';
import { parsedContent, pinHosts, type Pin } from './model';

export type Target = 'editor' | 'page' | 'row';

export interface WriteDeps {
  // the open document, when the pin is hosted in it
  editorDoc: unknown;
  samePageSave(pinId: string, node: NodeJSON): boolean;
  beforePageWrite(pageId: string): Promise<void> | void;
  loadPage(pageId: string): Promise<string>;
  savePage(pageId: string, json: string): Promise<unknown>;
  pageWritten(pageId: string): void;
  saveRecord(pinId: string, content: string, title: string | null): Promise<unknown>;
  log(message: string, err?: unknown): void;
}

export interface PinEdit {
  // Makes the edited node from what hosts the pin in a target (the host
  // node, or a document of several hosts); null when it cannot be made.
  make(host: NodeJSON): NodeJSON | null;
  // what the pin record stores when only it takes the edit
  record(): { content: string; title: string | null } | null;
  // leave the open editor out (the note dialog writes the stored page)
  skipEditor?: boolean;
  // the node the last target that took the edit was given
  made?: NodeJSON | null;
}

/** What hosts the pin in a document: the document itself, its single host, or a document of its hosts. */
export function hostIn(doc: NodeJSON, pinId: string): NodeJSON | null {
  if (doc.type !== 'pinRef' && doc.attrs?.pinId === pinId) return doc;
  const hosts = pinHosts(doc, pinId);
  if (hosts.length === 0) return null;
  return hosts.length === 1 ? hosts[0]! : { type: 'doc', content: hosts };
}

function replaceHosts(doc: NodeJSON, pinId: string, edited: NodeJSON): NodeJSON | null {
  if (doc.attrs?.pinId === pinId) return edited.type === 'doc' ? edited : { type: 'doc', content: [edited] };
  return spliceNodeAtPinIdJSON(doc, pinId, edited);
}

export async function writePin(pin: Pin, edit: PinEdit, deps: WriteDeps): Promise<Target | null> {
  const hostedHere = pinHosts(deps.editorDoc, pin.id).length > 0;
  if (hostedHere && !edit.skipEditor) {
    try {
      const host = hostIn(deps.editorDoc as NodeJSON, pin.id);
      const node = host ? edit.make(host) : null;
      if (node && deps.samePageSave(pin.id, node)) {
        edit.made = node;
        return 'editor';
      }
      deps.log('pin edit: the open editor did not take it; writing the stored page');
    } catch (err) {
      deps.log('pin edit: writing to editor failed:', err);
    }
  }
  if (pin.source_page_id) {
    const pageId = pin.source_page_id;
    try {
      await deps.beforePageWrite(pageId);
      const text = await deps.loadPage(pageId);
      const parsed = text.trim() === '' ? { type: 'doc', content: [] } : parsedContent(text);
      const doc = parsed && isObject(parsed) ? (parsed as NodeJSON) : null;
      const host = doc ? hostIn(doc, pin.id) : null;
      if (doc && host) {
        const node = edit.make(host);
        if (!node) throw new Error('no edited node');
        const next = replaceHosts(doc, pin.id, node);
        if (!next) throw new Error('the page no longer hosts the pin');
        await deps.savePage(pageId, JSON.stringify(next));
        deps.pageWritten(pageId);
        edit.made = node;
        return 'page';
      }
    } catch (err) {
      deps.log('pin edit: writing to page failed:', err);
    }
  }
  try {
    const rec = edit.record();
    if (rec) {
      await deps.saveRecord(pin.id, rec.content, rec.title);
      return 'row';
    }
  } catch (err) {
    deps.log('pin edit: writing to row failed:', failureText(err));
  }
  return null;
}

function withTitle(node: NodeJSON, title: string | null): NodeJSON {
  if (node.type === 'doc') {
    const [first, ...rest] = node.content ?? [];
    return first ? { ...node, content: [withTitle(first, title), ...rest] } : node;
  }
  return { ...node, attrs: { ...(node.attrs ?? {}), blockTitle: title } };
}

/** A rename that lives in the hosting node's block title. */
export function renameEdit(pin: Pin, title: string | null): PinEdit {
  return {
    make: (host) => withTitle(host, title),
    record: () => ({ content: pin.content, title }),
  };
}

export function linesToInline(text: string): NodeJSON[] {
  const out: NodeJSON[] = [];
  text.split(/\r\n|\r|\n/).forEach((line, i) => {
    if (i > 0) out.push({ type: 'hardBreak' });
    if (line !== '') out.push({ type: 'text', text: line });
  });
  return out;
}

/** The note dialog's new text: the hosting paragraph or heading takes it, lines as hard breaks. */
export function noteEdit(pin: Pin, text: string, title: string | null): PinEdit {
  const make = (host: NodeJSON): NodeJSON | null =>
    host.type === 'paragraph' || host.type === 'heading' ? { ...host, content: linesToInline(text) } : null;
  return {
    skipEditor: true,
    make,
    record: () => {
      const stored = parsedContent(pin.content);
      if (stored && !Array.isArray(stored) && stored.type !== 'doc') {
        const node = make(stored);
        if (node) return { content: JSON.stringify(node), title };
      }
      return { content: text, title };
    },
  };
}

/** The artifact dialog's edited node (or document), written as it is. */
export function nodeEdit(node: NodeJSON, title: string | null): PinEdit {
  return { make: () => node, record: () => ({ content: JSON.stringify(node), title }) };
}
