// One wrapper per native command. Positional parameters become a record of
// camelCase keys; optional parameters default to null and are always sent; a
// command without arguments is called without a record. The wrappers of the
// commands that change pages, pins or trails tell the page afterwards.
import { callCommand } from './call';
import { fireTrailMutated } from './events';

type Json = unknown;
type Bytes = Uint8Array | readonly number[];

export interface Page {
  id: string;
  date: string;
  page_number: number;
  what_matters_now: string | null;
  what_shifted: string | null;
  lineage_id: string | null;
  content_json: string | null;
  yjs_state?: number[] | null;
  created_at: string;
  updated_at: string;
  [key: string]: unknown;
}
export interface PageWithLines {
  page: Page;
  lines: unknown[];
  session_markers: unknown[];
}
export interface MentionRow {
  page_id: string;
  date: string;
  page_number: number;
  what_matters_now: string | null;
  lineage_id: string | null;
  lineage_mode: string | null;
}
export interface PinRefRow {
  id: string;
  title: string | null;
  content: string | null;
  updated_at: string;
  scope_label: string;
  lineage_id: string | null;
  source_page_id?: string | null;
}
export interface StartupFailure {
  message: string;
  db_path: string;
  needs_passphrase: boolean;
}
export interface Action {
  kind: unknown;
  value?: unknown;
}
export interface ShortcutState {
  value: string;
  reason: string | null;
}
export interface OpLogStats {
  total: number;
  by_kind: { kind: string; count: number }[];
  backfill_complete: boolean;
  hlc_physical_ms: number;
  hlc_logical: number;
  local_only: number;
  pending_upload: number;
  failed: number;
}
export interface SyncStatusDto {
  relay_url: string | null;
  user_id: string | null;
  device_id: string | null;
  enabled: boolean;
  configured: boolean;
  last_seen_user_seq: number;
  last_sync_at_ms: number | null;
  last_error: string | null;
  keys_at_rest_unprotected: boolean;
  revoked: boolean;
}

// Bytes cross the bridge as a typed array, or a blob (a file) the page has
// not read itself, which the bridge sends as raw bytes and the shell hands
// to the binder as bytes.
function bytesArg(bytes: Bytes | null | undefined): Uint8Array | null;
function bytesArg(bytes: Bytes | Blob): Uint8Array | Blob;
function bytesArg(bytes: Bytes | Blob | null | undefined): Uint8Array | Blob | null {
  return bytes == null ? null : bytes instanceof Uint8Array || bytes instanceof Blob ? bytes : Uint8Array.from(bytes);
}

async function mutating<T>(p: Promise<T>): Promise<T> {
  const answer = await p;
  fireTrailMutated();
  return answer;
}

// ---- shell, settings and launch ----
export const take_desktop_actions = () => callCommand<Action[]>('take_desktop_actions');
export const startup_failure = () => callCommand<StartupFailure | null>('startup_failure');
export const get_setting = (key: string) => callCommand<string | null>('get_setting', { key });
export const set_setting = (key: string, value: string) => callCommand<null>('set_setting', { key, value });
export const set_close_to_tray = (enabled: boolean) => callCommand<null>('set_close_to_tray', { enabled });
export const get_global_shortcut = () => callCommand<ShortcutState>('get_global_shortcut');
export const set_global_shortcut = (accel: string) => callCommand<ShortcutState>('set_global_shortcut', { accel });
export const get_start_at_login = () => callCommand<boolean>('get_start_at_login');
export const set_start_at_login = (enabled: boolean) => callCommand<boolean>('set_start_at_login', { enabled });
export const check_onboarding_complete = () => callCommand<boolean>('check_onboarding_complete');
export const mark_onboarding_complete = () => callCommand<null>('mark_onboarding_complete');
export const op_log_stats = () => callCommand<OpLogStats>('op_log_stats');

// ---- lock and encryption ----
export const check_encryption_status = () => callCommand<boolean>('check_encryption_status');
export const setup_encryption = (passphrase: string) => callCommand<null>('setup_encryption', { passphrase });
export const change_passphrase = (current: string, next: string) =>
  callCommand<null>('change_passphrase', { current, next });
export const remove_encryption = (current: string) => callCommand<null>('remove_encryption', { current });
export const unlock = (passphrase: string) => callCommand<boolean>('unlock', { passphrase });
export const lock = () => callCommand<null>('lock');
export const set_lock_timeout = (minutes: number) => callCommand<null>('set_lock_timeout', { minutes });
export const delete_all_data = () => callCommand<null>('delete_all_data');

// ---- days and pages ----
export const local_today = () => callCommand<string>('local_today');
export const get_or_create_today = () => callCommand<PageWithLines>('get_or_create_today');
export const get_page = (date: string | null = null, pageNumber: number | null = null, pageId: string | null = null) =>
  callCommand<PageWithLines | null>('get_page', { date, pageNumber, pageId });
export const create_new_page = (date: string) => callCommand<PageWithLines>('create_new_page', { date });
export const clone_page_for_new_day = (sourcePageId: string, targetDate: string) =>
  callCommand<PageWithLines>('clone_page_for_new_day', { sourcePageId, targetDate });
export const get_adjacent_page = (pageId: string, direction: 'next' | 'prev') =>
  callCommand<PageWithLines | null>('get_adjacent_page', { pageId, direction });
export const get_page_count_for_date = (date: string) => callCommand<number>('get_page_count_for_date', { date });
export const get_focuses_for_date = (date: string) => callCommand<Json[]>('get_focuses_for_date', { date });
export const get_open_focuses = () => callCommand<Json[]>('get_open_focuses');
export const update_what_matters_now = (pageId: string, text: string) =>
  mutating(callCommand<null>('update_what_matters_now', { pageId, text }));
export const update_what_shifted = (pageId: string, text: string | null = null) =>
  callCommand<null>('update_what_shifted', { pageId, text });
export const delete_focus = (pageId: string) => mutating(callCommand<null>('delete_focus', { pageId }));
export const check_and_add_session_marker = (pageId: string) =>
  callCommand<Json | null>('check_and_add_session_marker', { pageId });
export const cleanup_orphan_pages = () => callCommand<Json>('cleanup_orphan_pages');
export const load_page_content_for_modal = (pageId: string) =>
  callCommand<string>('load_page_content_for_modal', { pageId });
export const save_page_content = (pageId: string, contentJson: string, yjsState: Bytes | null = null) =>
  callCommand<null>('save_page_content', { pageId, contentJson, yjsState: bytesArg(yjsState) });
export const save_page_content_with_pin_refresh = (pageId: string, contentJson: string, yjsState: Bytes | null = null) =>
  callCommand<null>('save_page_content_with_pin_refresh', { pageId, contentJson, yjsState: bytesArg(yjsState) });
export const save_image_bytes = (bytes: Bytes, ext: string) =>
  callCommand<string>('save_image_bytes', { bytes: bytesArg(bytes), ext });
export const save_image_file = (srcPath: string) => callCommand<string>('save_image_file', { srcPath });

// ---- pins, references, search ----
export const create_pin = (
  lineageId: string | null,
  sourcePageId: string,
  objectType: string,
  content: string,
  title: string | null = null,
) => mutating(callCommand<Json>('create_pin', { lineageId, sourcePageId, objectType, content, title }));
export const update_pin_status = (id: string, status: string) =>
  mutating(callCommand<null>('update_pin_status', { id, status }));
export const update_pin_content = (id: string, content: string, title: string | null = null) =>
  mutating(callCommand<null>('update_pin_content', { id, content, title }));
export const update_pin_scope = (id: string, lineageId: string | null = null) =>
  mutating(callCommand<null>('update_pin_scope', { id, lineageId }));
export const update_pin_auto_insert = (id: string, autoInsert: boolean) =>
  mutating(callCommand<null>('update_pin_auto_insert', { id, autoInsert }));
export const delete_pin = (id: string) => mutating(callCommand<null>('delete_pin', { id }));
export const reorder_pins = (ids: string[]) => mutating(callCommand<null>('reorder_pins', { ids }));
export const resolve_pin_divergence = (pinId: string, action: string, newContent: string | null = null) =>
  callCommand<null>('resolve_pin_divergence', { pinId, action, newContent });
export const get_pins = (lineageId: string | null = null) => callCommand<Json[]>('get_pins', { lineageId });
export const get_carry_forward_pins = (lineageId: string) =>
  callCommand<Json[]>('get_carry_forward_pins', { lineageId });
export const get_pin_for_reference = (pinId: string) =>
  callCommand<PinRefRow | null>('get_pin_for_reference', { pinId });
export const get_page_for_mention = (pageId: string) =>
  callCommand<MentionRow | null>('get_page_for_mention', { pageId });
export const search_pins_for_mention = (query: string, limit = 50, lineageId: string | null = null) =>
  callCommand<PinRefRow[]>('search_pins_for_mention', { query, limit, lineageId });
export const search_pages_for_mention = (query: string, limit = 50) =>
  callCommand<MentionRow[]>('search_pages_for_mention', { query, limit });
export const get_backlinks_for_page = (targetPageId: string) =>
  callCommand<MentionRow[]>('get_backlinks_for_page', { targetPageId });
export const get_backlinks_for_pin = (pinId: string) => callCommand<MentionRow[]>('get_backlinks_for_pin', { pinId });
export const search_pages = (query: string) => callCommand<Json[]>('search_pages', { query });

// ---- trails ----
export const get_lineages = () => callCommand<Json[]>('get_lineages');
export const create_lineage = (name: string, mode: 'discrete' | 'continuous' = 'discrete', parentId: string | null = null) =>
  callCommand<Json>('create_lineage', { name, mode, parentId });
export const rename_lineage = (lineageId: string, newName: string) =>
  mutating(callCommand<Json>('rename_lineage', { lineageId, newName }));
export const set_lineage_parent = (lineageId: string, newParentId: string | null = null) =>
  mutating(callCommand<null>('set_lineage_parent', { lineageId, newParentId }));
export const fold_lineage = (sourceId: string, targetId: string) =>
  mutating(callCommand<Json>('fold_lineage', { sourceId, targetId }));
export const delete_lineage = (lineageId: string, targetLineageId: string | null = null) =>
  mutating(callCommand<null>('delete_lineage', { lineageId, targetLineageId }));
export const get_lineage_path = (lineageId: string) => callCommand<Json[]>('get_lineage_path', { lineageId });
export const set_focus_lineage = (pageId: string, lineageId: string | null = null) =>
  mutating(callCommand<null>('set_focus_lineage', { pageId, lineageId }));
export const get_trail_pages = (lineageId: string) => callCommand<Json[]>('get_trail_pages', { lineageId });
export const get_canonical_trail_page = (lineageId: string) =>
  callCommand<PageWithLines | null>('get_canonical_trail_page', { lineageId });
export const append_page_to_canonical = (sourcePageId: string, lineageId: string) =>
  callCommand<Json>('append_page_to_canonical', { sourcePageId, lineageId });
export const cleanup_empty_day_markers = () => callCommand<number>('cleanup_empty_day_markers');
export const save_trail_content = (lineageId: string, pageId: string, contentJson: string) =>
  callCommand<null>('save_trail_content', { lineageId, pageId, contentJson });
export const get_ground_data = () => callCommand<Json>('get_ground_data');
export const get_thread = (limit = 20, offset = 0, orderBy: 'date' | 'updated_at' = 'date') =>
  callCommand<Json[]>('get_thread', { limit, offset, orderBy });
export const get_trail_page_counts = () => callCommand<[string, number][]>('get_trail_page_counts');
export const get_trail_pin_counts = () => callCommand<[string | null, number][]>('get_trail_pin_counts');

// ---- attachments, export, backup ----
export const attachment_add = (sourcePath: string, sync: boolean | null = null) =>
  callCommand<Json>('attachment_add', { sourcePath, sync });
export const attachment_add_bytes = (bytes: Bytes | Blob, filename: string, mimeType: string | null = null, sync: boolean | null = null) =>
  callCommand<Json>('attachment_add_bytes', { bytes: bytesArg(bytes), filename, mimeType, sync });
export const attachment_list = () => callCommand<Json[]>('attachment_list');
export const attachment_local_src = (blobHash: string) => callCommand<string | null>('attachment_local_src', { blobHash });
export const attachment_local_bytes = () => callCommand<number>('attachment_local_bytes');
export const attachment_open = (blobHash: string, filename: string) =>
  callCommand<null>('attachment_open', { blobHash, filename });
export const attachment_set_sync = (blobHash: string, sync: boolean) =>
  callCommand<null>('attachment_set_sync', { blobHash, sync });
export const attachment_gc = () => callCommand<number>('attachment_gc');
export const backup_database_gui = () => callCommand<string>('backup_database_gui');
export const export_pages_gui = (format: string, from: string | null = null, to: string | null = null) =>
  callCommand<number>('export_pages_gui', { format, from, to });
export const export_trail_folder_list_data = () => callCommand<Json>('export_trail_folder_list_data');
export const export_trail_folder_prepare = (targetDir: string, overwrite: boolean) =>
  callCommand<null>('export_trail_folder_prepare', { targetDir, overwrite });
export const export_trail_folder_write = (targetDir: string, relativePath: string, content: string) =>
  callCommand<null>('export_trail_folder_write', { targetDir, relativePath, content });
// Into images/, or files/ for a file attachment.
export const export_trail_folder_copy_image = (targetDir: string, srcPath: string, destFilename: string, folder?: 'files') =>
  callCommand<boolean>('export_trail_folder_copy_image', { targetDir, srcPath, destFilename, ...(folder ? { folder } : {}) });
export const export_trail_zip_share = (files: Json[], images: Json[], readme: Json | null = null) =>
  callCommand<never>('export_trail_zip_share', { files, images, readme });

// ---- sync ----
export const sync_status = () => callCommand<SyncStatusDto>('sync_status');
export const sync_set_enabled = (enabled: boolean) => callCommand<null>('sync_set_enabled', { enabled });
export const sync_flush_now = () => callCommand<null>('sync_flush_now');
export const sync_error_history = (limit: number | null = null) => callCommand<Json[]>('sync_error_history', { limit });
export const sync_replay_failed = () => callCommand<number>('sync_replay_failed');
export const sync_reveal_phrase = () => callCommand<string | null>('sync_reveal_phrase');
export const sync_generate_phrase = () => callCommand<string>('sync_generate_phrase');
export const sync_force_pull = () => callCommand<SyncStatusDto>('sync_force_pull');
export const sync_list_devices = () => callCommand<Json[]>('sync_list_devices');
export const sync_revoke_device = (targetDeviceId: string) => callCommand<null>('sync_revoke_device', { targetDeviceId });
export const sync_reset = () => callCommand<null>('sync_reset');
export const sync_switch_relay = (newUrl: string) => callCommand<null>('sync_switch_relay', { newUrl });
export const sync_delete_account = () => callCommand<null>('sync_delete_account');
export const sync_quota = () => callCommand<Json>('sync_quota');
export const sync_set_account_email = (email: string, password: string) =>
  callCommand<null>('sync_set_account_email', { email, password });
export const sync_account_email_status = () => callCommand<Json>('sync_account_email_status');
export const sync_relay_health = (relayUrl: string) => callCommand<Json>('sync_relay_health', { relayUrl });
export const sync_self_enroll = (phrase: string, relayUrl: string, deviceLabel: string) =>
  callCommand<Json>('sync_self_enroll', { phrase, relayUrl, deviceLabel });
export const sync_recover = (phrase: string, relayUrl: string, deviceLabel: string) =>
  callCommand<Json>('sync_recover', { phrase, relayUrl, deviceLabel });
export const sync_init = (phrase: string, relayUrl: string, deviceLabel: string) =>
  callCommand<Json>('sync_init', { phrase, relayUrl, deviceLabel });
export const pair_existing_start = (ttlSeconds = 300) => callCommand<Json>('pair_existing_start', { ttlSeconds });
export const pair_existing_fetch_sas = (pairToken: string, attempts = 40) =>
  callCommand<Json>('pair_existing_fetch_sas', { pairToken, attempts });
export const pair_existing_confirm = (args: { pairToken: string; ephemeralPubB64: string; newDeviceLabel: string }) =>
  callCommand<null>('pair_existing_confirm', args);
export const pair_new_join = (qrPayload: string) => callCommand<Json>('pair_new_join', { qrPayload });
export const pair_new_complete = (qrPayload: string, deviceLabel: string, pollAttempts = 120) =>
  callCommand<Json>('pair_new_complete', { qrPayload, deviceLabel, pollAttempts });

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
