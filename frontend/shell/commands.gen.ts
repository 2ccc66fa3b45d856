// Generated from the native command table by quorvel-page-commands: do not edit.
// After changing a row: cmake --build build --target page_commands
import { callCommand } from './call';

// Bytes cross the bridge as a typed array, or a blob (a file) the page has
// not read itself, which the bridge sends as raw bytes.
export type Bytes = Uint8Array | readonly number[] | Blob;
function bytesArg(bytes: Bytes | null): Uint8Array | Blob | null {
  return bytes == null ? null : bytes instanceof Uint8Array || bytes instanceof Blob ? bytes : Uint8Array.from(bytes);
}

// The codes a failure carries beside its text (failureCode in ./call): the
// ones raised on this device, and the relay's refusals the page tells apart
// (a relay may send others). The page matches these, never the text.
export const LOCAL_FAILURE_CODES = [
  'page_not_found',
  'pin_not_found',
  'lineage_not_found',
  'line_not_found',
  'block_not_found',
  'block_item_not_found',
  'wrong_passphrase',
  'locked',
  'key_not_kept',
  'cancelled',
  'folder_not_empty',
  'not_a_folder',
  'export_path_refused',
  'attachment_open_failed',
  'invalid_phrase',
  'bad_relay_url',
  'relay_url_unset',
  'device_not_configured',
  'relay_unreachable',
  'relay_timed_out',
  'relay_unreadable',
  'not_a_pairing_code',
  'bad_user_id',
  'bad_pair_token',
  'bad_pair_secret',
  'pairing_not_started',
  'pairing_check_failed',
  'pair_timed_out',
  'keys_never_sent',
  'pair_never_ready',
  'lineage_name_taken',
  'lineage_name_empty',
  'parent_not_found',
  'target_not_found',
  'cannot_self_parent',
  'cannot_move_under_descendant',
  'cannot_fold_into_self',
  'cannot_fold_into_descendant',
  'cannot_fold_discrete_into_continuous',
  'cannot_fold_continuous_into_continuous',
] as const;
export const RELAY_FAILURE_CODES = [
  'pubkey_mismatch',
  'user_not_found',
  'user_sign_pub_already_registered',
  'relay_already_claimed',
  'device_limit_reached',
  'pair_token_consumed',
  'pair_token_unknown',
  'pair_token_expired',
  'pair_token_state_invalid',
  'rate_limited',
  'quota_exceeded',
  'body_too_large',
  'storage_cap_exceeded',
  'storage_full',
  'email_unavailable',
  'bad_password',
  'bad_email',
  'mail_failed',
] as const;
export type LocalFailureCode = (typeof LOCAL_FAILURE_CODES)[number];
export type RelayFailureCode = (typeof RELAY_FAILURE_CODES)[number];
export type FailureCode = LocalFailureCode | RelayFailureCode;

export interface BlockItem {
  id: string;
  block_id: string;
  text: string;
  state: string;
  position: number;
  created_at: string;
}

export interface PageWithLines {
  page: Page;
  lines: Line[];
  session_markers: SessionMarker[];
}

export interface Page {
  id: string;
  date: string;
  page_number: number;
  context: string | null;
  what_matters_now: string | null;
  what_shifted: string | null;
  what_shifted_complete: boolean;
  what_shifted_edited: boolean;
  voice_memo_path: string | null;
  voice_memo_transcript: string | null;
  created_at: string;
  updated_at: string;
  parent_id: string | null;
  is_open: boolean;
  lineage_id: string | null;
  content_json: string | null;
  yjs_state?: number[] | null;
}

export interface Line {
  id: string;
  page_id: string;
  position: number;
  text: string;
  state: string;
  margin_mark: boolean;
  is_commitment: boolean;
  commitment_confirmed: boolean;
  commitment_closed: boolean;
  commitment_context: string | null;
  pause_duration_ms: number | null;
  created_at: string;
}

export interface SessionMarker {
  id: string;
  page_id: string;
  timestamp: string;
  label: string | null;
}

export interface AttachmentDto {
  blob_hash: string;
  filename: string;
  mime_type: string | null;
  size_bytes: number;
  sync: boolean;
  has_local: boolean;
  created_at: string;
}

export interface BlockWithItems {
  block: Block;
  items: BlockItem[];
}

export interface Block {
  id: string;
  page_id: string;
  block_type: string;
  name: string | null;
  position: number;
  is_shared: boolean;
  created_at: string;
}

export interface Lineage {
  id: string;
  name: string;
  created_at: string;
  mode: string;
  parent_id: string | null;
}

export interface Pin {
  id: string;
  lineage_id: string | null;
  source_page_id: string | null;
  source_page_lineage_id: string | null;
  object_type: string;
  title: string | null;
  content: string;
  status: string;
  position: number;
  auto_insert: boolean;
  diverged: boolean;
  created_at: string;
  updated_at: string;
}

export interface FoldResult {
  pages_moved: number;
  pins_moved: number;
}

export interface MentionRow {
  page_id: string;
  date: string;
  page_number: number;
  what_matters_now: string | null;
  lineage_id: string | null;
  lineage_mode: string | null;
}

export interface PageSummary {
  id: string;
  date: string;
  page_number: number;
  preview_lines: string[];
  what_matters_now: string | null;
  what_shifted: string | null;
  what_shifted_complete: boolean;
  is_open: boolean;
  parent_id: string | null;
  lineage_id: string | null;
  line_count: number;
  created_at: string;
  content_json: string | null;
  pin_count: number;
  backlink_count: number;
  updated_at: string | null;
}

export interface ShortcutState {
  value: string;
  reason: string | null;
}

export interface GroundData {
  first_write_date: string | null;
  total_pages: number;
  writing_dates: string[];
  recent_shifts: ShiftEntry[];
}

export interface ShiftEntry {
  date: string;
  text: string;
  what_matters_now: string | null;
}

export interface PinRefRow {
  id: string;
  title: string | null;
  content: string | null;
  updated_at: string;
  scope_label: string;
  lineage_id: string | null;
}

export interface TevaloSession {
  id: string;
  page_id: string;
  intended_min: number;
  actual_sec: number;
  completed: boolean;
  started_at: string;
  ended_at: string;
}

export interface OpLogStats {
  total: number;
  by_kind: KindCount[];
  backfill_complete: boolean;
  hlc_physical_ms: number | null;
  hlc_logical: number | null;
  local_only: number;
  pending_upload: number;
  failed: number;
}

export interface KindCount {
  kind: string;
  count: number;
}

export interface PairSasDto {
  sas: string;
  ephemeral_pub_b64: string;
}

export interface PairExistingStartDto {
  qr_payload: string;
  pair_token: string;
  expires_at: number;
}

export interface PairNewCompleteDto {
  user_id: string;
  device_id: string;
}

export interface PairNewJoinDto {
  sas: string;
  user_id: string;
  relay_url: string;
}

export interface SaveLineInput {
  text: string;
  state: string;
  pause_duration_ms: number | null;
}

export interface StartupFailure {
  message: string;
  db_path: string;
  needs_passphrase: boolean;
}

export interface EmailStatusDto {
  email: string | null;
  verified: boolean;
}

export interface SyncEnrollResultDto {
  user_id: string;
  device_id: string;
}

export interface SyncErrorDto {
  at_ms: number;
  kind: string;
  message: string;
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
  failed_merges: number;
  held_no_key: number;
  held_unopened: number;
  held_unauthored: number;
  newest_keys_missing: boolean;
}

export interface DeviceDto {
  id: string;
  label: string | null;
  created_at: number;
  revoked_at: number | null;
  device_kex_pub: string | null;
  device_sign_pub: string;
  last_seen_ms: number | null;
}

export interface QuotaDto {
  used: number;
  cap: number | null;
  tier: string;
}

export const add_block_item = (blockId: string, text: string) =>
  callCommand<BlockItem>('add_block_item', { blockId, text });
export const append_page_to_canonical = (sourcePageId: string, lineageId: string) =>
  callCommand<PageWithLines>('append_page_to_canonical', { sourcePageId, lineageId });
export const attachment_add = (sourcePath: string, sync: boolean | null = null) =>
  callCommand<AttachmentDto>('attachment_add', { sourcePath, sync });
export const attachment_add_bytes = (bytes: Bytes, filename: string, mimeType: string | null = null, sync: boolean | null = null) =>
  callCommand<AttachmentDto>('attachment_add_bytes', { bytes: bytesArg(bytes), filename, mimeType, sync });
export const attachment_gc = () =>
  callCommand<number>('attachment_gc');
export const attachment_list = () =>
  callCommand<AttachmentDto[]>('attachment_list');
export const attachment_local_bytes = () =>
  callCommand<number>('attachment_local_bytes');
export const attachment_local_src = (blobHash: string) =>
  callCommand<string | null>('attachment_local_src', { blobHash });
export const attachment_open = (blobHash: string, filename: string) =>
  callCommand<null>('attachment_open', { blobHash, filename });
export const attachment_set_sync = (blobHash: string, sync: boolean) =>
  callCommand<null>('attachment_set_sync', { blobHash, sync });
export const backup_database_gui = () =>
  callCommand<string>('backup_database_gui');
export const change_passphrase = (current: string, next: string) =>
  callCommand<null>('change_passphrase', { current, next });
export const check_and_add_session_marker = (pageId: string) =>
  callCommand<SessionMarker | null>('check_and_add_session_marker', { pageId });
export const check_encryption_status = () =>
  callCommand<boolean>('check_encryption_status');
export const check_onboarding_complete = () =>
  callCommand<boolean>('check_onboarding_complete');
export const cleanup_empty_day_markers = () =>
  callCommand<number>('cleanup_empty_day_markers');
export const cleanup_orphan_pages = () =>
  callCommand<number>('cleanup_orphan_pages');
export const clone_page_for_new_day = (sourcePageId: string, targetDate: string) =>
  callCommand<PageWithLines>('clone_page_for_new_day', { sourcePageId, targetDate });
export const create_block = (pageId: string, blockType: string, name: string | null = null) =>
  callCommand<BlockWithItems>('create_block', { pageId, blockType, name });
export const create_lineage = (name: string, mode: string | null = null, parentId: string | null = null) =>
  callCommand<Lineage>('create_lineage', { name, mode, parentId });
export const create_new_page = (date: string) =>
  callCommand<PageWithLines>('create_new_page', { date });
export const create_pin = (lineageId: string | null, sourcePageId: string, objectType: string, content: string, title: string | null = null) =>
  callCommand<Pin>('create_pin', { lineageId, sourcePageId, objectType, content, title });
export const delete_all_data = () =>
  callCommand<null>('delete_all_data');
export const delete_focus = (pageId: string) =>
  callCommand<null>('delete_focus', { pageId });
export const delete_line = (lineId: string) =>
  callCommand<null>('delete_line', { lineId });
export const delete_lineage = (lineageId: string, targetLineageId: string | null = null) =>
  callCommand<null>('delete_lineage', { lineageId, targetLineageId });
export const delete_pin = (id: string) =>
  callCommand<null>('delete_pin', { id });
export const export_pages_gui = (format: string, from: string | null = null, to: string | null = null) =>
  callCommand<number>('export_pages_gui', { format, from, to });
export const export_trail_folder_copy_image = (targetDir: string, srcPath: string, destFilename: string, folder: string | null = null) =>
  callCommand<boolean>('export_trail_folder_copy_image', { targetDir, srcPath, destFilename, folder });
export const export_trail_folder_list_data = () =>
  callCommand<unknown>('export_trail_folder_list_data');
export const export_trail_folder_prepare = (targetDir: string, overwrite: boolean) =>
  callCommand<null>('export_trail_folder_prepare', { targetDir, overwrite });
export const export_trail_folder_write = (targetDir: string, relativePath: string, content: string) =>
  callCommand<null>('export_trail_folder_write', { targetDir, relativePath, content });
export const export_trail_zip_share = (files: unknown[], images: unknown[], readme: unknown | null = null) =>
  callCommand<unknown>('export_trail_zip_share', { files, images, readme });
export const fold_lineage = (sourceId: string, targetId: string) =>
  callCommand<FoldResult>('fold_lineage', { sourceId, targetId });
export const get_adjacent_page = (pageId: string, direction: string) =>
  callCommand<PageWithLines | null>('get_adjacent_page', { pageId, direction });
export const get_backlinks_for_page = (targetPageId: string) =>
  callCommand<MentionRow[]>('get_backlinks_for_page', { targetPageId });
export const get_backlinks_for_pin = (pinId: string) =>
  callCommand<MentionRow[]>('get_backlinks_for_pin', { pinId });
export const get_blocks_for_page = (pageId: string) =>
  callCommand<BlockWithItems[]>('get_blocks_for_page', { pageId });
export const get_canonical_trail_page = (lineageId: string) =>
  callCommand<PageWithLines | null>('get_canonical_trail_page', { lineageId });
export const get_carry_forward_pins = (lineageId: string) =>
  callCommand<Pin[]>('get_carry_forward_pins', { lineageId });
export const get_focus_lineage = (pageId: string) =>
  callCommand<PageSummary[]>('get_focus_lineage', { pageId });
export const get_focus_picker_list = () =>
  callCommand<PageSummary[]>('get_focus_picker_list');
export const get_focuses_for_date = (date: string) =>
  callCommand<PageSummary[]>('get_focuses_for_date', { date });
export const get_global_shortcut = () =>
  callCommand<ShortcutState>('get_global_shortcut');
export const get_ground_data = () =>
  callCommand<GroundData>('get_ground_data');
export const get_inherited_shared_blocks = (pageId: string) =>
  callCommand<BlockWithItems[]>('get_inherited_shared_blocks', { pageId });
export const get_lineage_path = (lineageId: string) =>
  callCommand<PageSummary[]>('get_lineage_path', { lineageId });
export const get_lineages = () =>
  callCommand<Lineage[]>('get_lineages');
export const get_lock_timeout = () =>
  callCommand<number | null>('get_lock_timeout');
export const get_open_focuses = () =>
  callCommand<PageSummary[]>('get_open_focuses');
export const get_or_create_today = () =>
  callCommand<PageWithLines>('get_or_create_today');
export const get_page = (date: string | null = null, pageNumber: number | null = null, pageId: string | null = null) =>
  callCommand<PageWithLines | null>('get_page', { date, pageNumber, pageId });
export const get_page_count_for_date = (date: string) =>
  callCommand<number>('get_page_count_for_date', { date });
export const get_page_for_mention = (pageId: string) =>
  callCommand<MentionRow | null>('get_page_for_mention', { pageId });
export const get_pin_for_reference = (pinId: string) =>
  callCommand<PinRefRow | null>('get_pin_for_reference', { pinId });
export const get_pins = (lineageId: string | null = null) =>
  callCommand<Pin[]>('get_pins', { lineageId });
export const get_setting = (key: string) =>
  callCommand<string | null>('get_setting', { key });
export const get_start_at_login = () =>
  callCommand<boolean>('get_start_at_login');
export const get_tevalo_sessions_for_date = (date: string) =>
  callCommand<TevaloSession[]>('get_tevalo_sessions_for_date', { date });
export const get_thread = (limit: number, offset: number, orderBy: string | null = null) =>
  callCommand<PageSummary[]>('get_thread', { limit, offset, orderBy });
export const get_trail_page_counts = () =>
  callCommand<[string, number][]>('get_trail_page_counts');
export const get_trail_pages = (lineageId: string) =>
  callCommand<PageWithLines[]>('get_trail_pages', { lineageId });
export const get_trail_pin_counts = () =>
  callCommand<([string | null, number])[]>('get_trail_pin_counts');
export const insert_line_at = (pageId: string, position: number, text: string) =>
  callCommand<Line>('insert_line_at', { pageId, position, text });
export const keyring_outcome = () =>
  callCommand<string>('keyring_outcome');
export const load_page_content_for_modal = (pageId: string) =>
  callCommand<string>('load_page_content_for_modal', { pageId });
export const local_today = () =>
  callCommand<string>('local_today');
export const lock = () =>
  callCommand<null>('lock');
export const mark_onboarding_complete = () =>
  callCommand<null>('mark_onboarding_complete');
export const op_log_stats = () =>
  callCommand<OpLogStats>('op_log_stats');
export const pair_existing_confirm = (pairToken: string, ephemeralPubB64: string, newDeviceLabel: string) =>
  callCommand<null>('pair_existing_confirm', { pairToken, ephemeralPubB64, newDeviceLabel });
export const pair_existing_fetch_sas = (pairToken: string, attempts: number | null = null) =>
  callCommand<PairSasDto>('pair_existing_fetch_sas', { pairToken, attempts });
export const pair_existing_start = (ttlSeconds: number) =>
  callCommand<PairExistingStartDto>('pair_existing_start', { ttlSeconds });
export const pair_new_complete = (qrPayload: string, deviceLabel: string, pollAttempts: number | null = null) =>
  callCommand<PairNewCompleteDto>('pair_new_complete', { qrPayload, deviceLabel, pollAttempts });
export const pair_new_join = (qrPayload: string) =>
  callCommand<PairNewJoinDto>('pair_new_join', { qrPayload });
export const promote_block_to_shared = (blockId: string) =>
  callCommand<null>('promote_block_to_shared', { blockId });
export const remove_encryption = (current: string) =>
  callCommand<null>('remove_encryption', { current });
export const rename_lineage = (lineageId: string, newName: string) =>
  callCommand<Lineage>('rename_lineage', { lineageId, newName });
export const reorder_lines = (pageId: string, lineIds: string[]) =>
  callCommand<null>('reorder_lines', { pageId, lineIds });
export const reorder_pins = (ids: string[]) =>
  callCommand<null>('reorder_pins', { ids });
export const resolve_pin_divergence = (pinId: string, action: string, newContent: string | null = null) =>
  callCommand<null>('resolve_pin_divergence', { pinId, action, newContent });
export const save_image_bytes = (bytes: Bytes, ext: string) =>
  callCommand<string>('save_image_bytes', { bytes: bytesArg(bytes), ext });
export const save_image_file = (srcPath: string) =>
  callCommand<string>('save_image_file', { srcPath });
export const save_line = (pageId: string, input: SaveLineInput) =>
  callCommand<Line>('save_line', { pageId, input });
export const save_page_content = (pageId: string, contentJson: string, yjsState: Bytes | null = null) =>
  callCommand<null>('save_page_content', { pageId, contentJson, yjsState: bytesArg(yjsState) });
export const save_page_content_with_pin_refresh = (pageId: string, contentJson: string, yjsState: Bytes | null = null) =>
  callCommand<null>('save_page_content_with_pin_refresh', { pageId, contentJson, yjsState: bytesArg(yjsState) });
export const save_tevalo_session = (pageId: string, intendedMin: number, actualSec: number, completed: boolean, startedAt: string, endedAt: string) =>
  callCommand<TevaloSession>('save_tevalo_session', { pageId, intendedMin, actualSec, completed, startedAt, endedAt });
export const save_trail_content = (lineageId: string, pageId: string, contentJson: string) =>
  callCommand<null>('save_trail_content', { lineageId, pageId, contentJson });
export const search_pages = (query: string) =>
  callCommand<PageSummary[]>('search_pages', { query });
export const search_pages_for_mention = (query: string, limit: number) =>
  callCommand<MentionRow[]>('search_pages_for_mention', { query, limit });
export const search_pins_for_mention = (query: string, limit: number, lineageId: string | null = null) =>
  callCommand<PinRefRow[]>('search_pins_for_mention', { query, limit, lineageId });
export const set_close_to_tray = (enabled: boolean) =>
  callCommand<null>('set_close_to_tray', { enabled });
export const set_focus_lineage = (pageId: string, lineageId: string | null = null) =>
  callCommand<null>('set_focus_lineage', { pageId, lineageId });
export const set_focus_parent = (pageId: string, parentId: string) =>
  callCommand<null>('set_focus_parent', { pageId, parentId });
export const set_global_shortcut = (accel: string) =>
  callCommand<ShortcutState>('set_global_shortcut', { accel });
export const set_lineage_parent = (lineageId: string, newParentId: string | null = null) =>
  callCommand<Lineage>('set_lineage_parent', { lineageId, newParentId });
export const set_lock_timeout = (minutes: number) =>
  callCommand<null>('set_lock_timeout', { minutes });
export const set_setting = (key: string, value: string) =>
  callCommand<null>('set_setting', { key, value });
export const set_start_at_login = (enabled: boolean) =>
  callCommand<boolean>('set_start_at_login', { enabled });
export const setup_encryption = (passphrase: string) =>
  callCommand<null>('setup_encryption', { passphrase });
export const startup_failure = () =>
  callCommand<StartupFailure | null>('startup_failure');
export const strike_line = (lineId: string, state: string) =>
  callCommand<null>('strike_line', { lineId, state });
export const sync_account_email_status = () =>
  callCommand<EmailStatusDto>('sync_account_email_status');
export const sync_delete_account = () =>
  callCommand<null>('sync_delete_account');
export const sync_enroll = (enrollmentToken: string, deviceLabel: string) =>
  callCommand<SyncEnrollResultDto>('sync_enroll', { enrollmentToken, deviceLabel });
export const sync_error_history = (limit: number | null = null) =>
  callCommand<SyncErrorDto[]>('sync_error_history', { limit });
export const sync_flush_now = () =>
  callCommand<null>('sync_flush_now');
export const sync_force_pull = () =>
  callCommand<SyncStatusDto>('sync_force_pull');
export const sync_force_reupload = () =>
  callCommand<null>('sync_force_reupload');
export const sync_generate_phrase = () =>
  callCommand<string>('sync_generate_phrase');
export const sync_init = (phrase: string, relayUrl: string, deviceLabel: string) =>
  callCommand<SyncEnrollResultDto>('sync_init', { phrase, relayUrl, deviceLabel });
export const sync_list_devices = () =>
  callCommand<DeviceDto[]>('sync_list_devices');
export const sync_pause = () =>
  callCommand<null>('sync_pause');
export const sync_quota = () =>
  callCommand<QuotaDto>('sync_quota');
export const sync_recover = (phrase: string, relayUrl: string, deviceLabel: string) =>
  callCommand<SyncEnrollResultDto>('sync_recover', { phrase, relayUrl, deviceLabel });
export const sync_relay_health = (relayUrl: string) =>
  callCommand<unknown>('sync_relay_health', { relayUrl });
export const sync_replay_failed = () =>
  callCommand<number>('sync_replay_failed');
export const sync_reset = () =>
  callCommand<null>('sync_reset');
export const sync_resume = () =>
  callCommand<null>('sync_resume');
export const sync_reveal_phrase = () =>
  callCommand<string | null>('sync_reveal_phrase');
export const sync_revoke_device = (targetDeviceId: string) =>
  callCommand<null>('sync_revoke_device', { targetDeviceId });
export const sync_self_enroll = (phrase: string, relayUrl: string, deviceLabel: string) =>
  callCommand<SyncEnrollResultDto>('sync_self_enroll', { phrase, relayUrl, deviceLabel });
export const sync_set_account_email = (email: string, password: string) =>
  callCommand<null>('sync_set_account_email', { email, password });
export const sync_set_enabled = (enabled: boolean) =>
  callCommand<null>('sync_set_enabled', { enabled });
export const sync_set_relay_url = (url: string) =>
  callCommand<null>('sync_set_relay_url', { url });
export const sync_setup = (phrase: string, relayUrl: string) =>
  callCommand<null>('sync_setup', { phrase, relayUrl });
export const sync_status = () =>
  callCommand<SyncStatusDto>('sync_status');
export const sync_switch_relay = (newUrl: string) =>
  callCommand<null>('sync_switch_relay', { newUrl });
export const take_desktop_actions = () =>
  callCommand<unknown>('take_desktop_actions');
export const unlock = (passphrase: string) =>
  callCommand<boolean>('unlock', { passphrase });
export const update_block_item_state = (itemId: string, state: string) =>
  callCommand<null>('update_block_item_state', { itemId, state });
export const update_block_item_text = (itemId: string, text: string) =>
  callCommand<null>('update_block_item_text', { itemId, text });
export const update_line_text = (lineId: string, text: string) =>
  callCommand<null>('update_line_text', { lineId, text });
export const update_pin_auto_insert = (id: string, autoInsert: boolean) =>
  callCommand<null>('update_pin_auto_insert', { id, autoInsert });
export const update_pin_content = (id: string, content: string, title: string | null = null) =>
  callCommand<null>('update_pin_content', { id, content, title });
export const update_pin_scope = (id: string, lineageId: string | null = null) =>
  callCommand<null>('update_pin_scope', { id, lineageId });
export const update_pin_status = (id: string, status: string) =>
  callCommand<null>('update_pin_status', { id, status });
export const update_what_matters_now = (pageId: string, text: string) =>
  callCommand<null>('update_what_matters_now', { pageId, text });
export const update_what_shifted = (pageId: string, text: string | null = null) =>
  callCommand<null>('update_what_shifted', { pageId, text });
