// Whether a transaction is the CRDT binding's own (a change it brought in
// from the shared document). The binding is loaded with the first page that
// is bound; until then no transaction can be its.
import type { PluginKey } from '@tiptap/pm/state';
import type { Transaction } from '@tiptap/pm/state';

let syncKey: PluginKey | null = null;

export function knowSyncKey(key: PluginKey): void {
  syncKey = key;
}

export function fromCrdt(tr: Transaction): boolean {
  if (!syncKey) return false;
  const y = tr.getMeta(syncKey) as { isChangeOrigin?: boolean } | undefined;
  return !!y?.isChangeOrigin;
}
