// The page's command calls: the typed calls printed from the native table
// (commands.gen.ts: positional parameters become a record of camelCase keys;
// optional parameters default to null and are always sent; a command without
// arguments is called without a record), with what the page adds to a few:
// the defaults it sends, and telling the page after a command that changes
// pages, pins or trails.
import { callCommand } from './call';
import * as gen from './commands.gen';
import { fireTrailMutated } from './events';
import { rememberSyncs } from './syncs';

export * from './commands.gen';

// A launch action as the page takes it: anything, read by normaliseAction.
export interface Action {
  kind: unknown;
  value?: unknown;
}

// A trail row as the page passes it on. Only the id and name are sure: a
// trail the page has just made, or a test's row, may lack the rest, and a
// mode may be null.
export type TrailRow = Pick<gen.Lineage, 'id' | 'name'> & Partial<Omit<gen.Lineage, 'mode'>> & { mode?: string | null };

// The wrappers whose success tells the page that pages, pins or trails changed.
export const MUTATING = [
  'update_what_matters_now',
  'delete_focus',
  'set_focus_lineage',
  'delete_lineage',
  'rename_lineage',
  'set_lineage_parent',
  'fold_lineage',
  'create_pin',
  'update_pin_status',
  'update_pin_content',
  'update_pin_scope',
  'delete_pin',
  'update_pin_auto_insert',
  'reorder_pins',
] as const;

function mutating<A extends unknown[], R>(call: (...args: A) => Promise<R>): (...args: A) => Promise<R> {
  return async (...args: A) => {
    const answer = await call(...args);
    fireTrailMutated();
    return answer;
  };
}

export const update_what_matters_now = mutating(gen.update_what_matters_now);
export const delete_focus = mutating(gen.delete_focus);
export const set_focus_lineage = mutating(gen.set_focus_lineage);
export const delete_lineage = mutating(gen.delete_lineage);
export const rename_lineage = mutating(gen.rename_lineage);
export const set_lineage_parent = mutating(gen.set_lineage_parent);
export const fold_lineage = mutating(gen.fold_lineage);
export const create_pin = mutating(gen.create_pin);
export const update_pin_status = mutating(gen.update_pin_status);
export const update_pin_content = mutating(gen.update_pin_content);
export const update_pin_scope = mutating(gen.update_pin_scope);
export const delete_pin = mutating(gen.delete_pin);
export const update_pin_auto_insert = mutating(gen.update_pin_auto_insert);
export const reorder_pins = mutating(gen.reorder_pins);

// ---- the defaults the page sends ----
export const take_desktop_actions = () => gen.take_desktop_actions() as Promise<Action[]>;
export const get_adjacent_page = (pageId: string, direction: 'next' | 'prev') => gen.get_adjacent_page(pageId, direction);
export const search_pins_for_mention = (query: string, limit = 50, lineageId: string | null = null) =>
  gen.search_pins_for_mention(query, limit, lineageId);
export const search_pages_for_mention = (query: string, limit = 50) => gen.search_pages_for_mention(query, limit);
export const create_lineage = (name: string, mode: 'discrete' | 'continuous' = 'discrete', parentId: string | null = null) =>
  gen.create_lineage(name, mode, parentId);
export const get_thread = (limit = 20, offset = 0, orderBy: 'date' | 'updated_at' = 'date') =>
  gen.get_thread(limit, offset, orderBy);
// Into images/, or files/ for a file attachment; the folder is sent only when given.
export const export_trail_folder_copy_image = (targetDir: string, srcPath: string, destFilename: string, folder?: 'files') =>
  folder
    ? gen.export_trail_folder_copy_image(targetDir, srcPath, destFilename, folder)
    : callCommand<Awaited<ReturnType<typeof gen.export_trail_folder_copy_image>>>('export_trail_folder_copy_image', {
        targetDir,
        srcPath,
        destFilename,
      });
export const pair_existing_start = (ttlSeconds = 300) => gen.pair_existing_start(ttlSeconds);
export const pair_existing_fetch_sas = (pairToken: string, attempts = 40) => gen.pair_existing_fetch_sas(pairToken, attempts);
export const pair_existing_confirm = (args: { pairToken: string; ephemeralPubB64: string; newDeviceLabel: string }) =>
  gen.pair_existing_confirm(args.pairToken, args.ephemeralPubB64, args.newDeviceLabel);
// Each status read tells the lock screen whether other devices may exist.
export const sync_status = async (): Promise<gen.SyncStatusDto> => {
  const s = await gen.sync_status();
  rememberSyncs(!!s && s.configured === true && s.revoked !== true);
  return s;
};

export const pair_new_complete = (qrPayload: string, deviceLabel: string, pollAttempts = 120) =>
  gen.pair_new_complete(qrPayload, deviceLabel, pollAttempts);
