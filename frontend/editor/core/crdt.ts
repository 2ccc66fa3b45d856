// A page's CRDT document: made from the stored state when there is one
// (a Yjs version-2 update), else filled from the page document through the
// editor schema. Its state travels as one full-state version-2 update.
// Loaded with the first bound page, so an unbound one never parses Yjs.
import * as Y from 'yjs';
import type { AnyExtension } from '@tiptap/core';
import type { Schema } from '@tiptap/pm/model';
import Collaboration from '@tiptap/extension-collaboration';
import { prosemirrorJSONToYXmlFragment, ySyncPluginKey, yXmlFragmentToProsemirrorJSON } from '@tiptap/y-tiptap';
import { CRDT_FIELD } from '../schema/extensions';
import { knowSyncKey } from '../schema/ysync';

knowSyncKey(ySyncPluginKey);

// The editor's binding to the document's `richdoc` fragment.
export function crdtBinding(ydoc: Y.Doc): AnyExtension {
  return Collaboration.configure({ document: ydoc, field: CRDT_FIELD });
}

export function crdtFromState(state: Uint8Array): Y.Doc | null {
  const ydoc = new Y.Doc();
  try {
    Y.applyUpdateV2(ydoc, state);
  } catch (e) {
    console.warn('stored CRDT state does not read; starting from the document:', e);
    ydoc.destroy();
    return null;
  }
  return ydoc;
}

export function crdtFromDoc(schema: Schema, doc: unknown): Y.Doc {
  const ydoc = new Y.Doc();
  if (doc && typeof doc === 'object' && (doc as { type?: unknown }).type === 'doc') {
    prosemirrorJSONToYXmlFragment(schema, doc, ydoc.getXmlFragment(CRDT_FIELD));
  }
  return ydoc;
}

export function crdtState(ydoc: Y.Doc): Uint8Array {
  return Y.encodeStateAsUpdateV2(ydoc);
}

// The document a CRDT state holds, as the editor framework's JSON.
export function crdtDocJSON(ydoc: Y.Doc): unknown {
  return yXmlFragmentToProsemirrorJSON(ydoc.getXmlFragment(CRDT_FIELD));
}
