import { describe, expect, it } from 'vitest';
import { CHECK_FAILED, CHECK_REVOKED, CHECK_SEND_FAILED, CHECK_SYNC_OFF, CHECK_UNSENT, uploadCheck } from './uploadcheck';
import type { OpLogStats, SyncStatusDto } from './commands';

const status = (over: Partial<SyncStatusDto> = {}): SyncStatusDto => ({
  relay_url: 'https://r',
  user_id: 'u',
  device_id: 'd',
  enabled: true,
  configured: true,
  last_seen_user_seq: 0,
  last_sync_at_ms: null,
  last_error: null,
  keys_at_rest_unprotected: true,
  revoked: false,
  failed_merges: 0,
  held_no_key: 0,
  held_unopened: 0,
  held_unauthored: 0,
  newest_keys_missing: false,
  ...over,
});
const stats = (local_only: number, pending_upload = 0): OpLogStats => ({
  total: 10,
  by_kind: [],
  backfill_complete: true,
  hlc_physical_ms: 0,
  hlc_logical: 0,
  local_only,
  pending_upload,
  failed: 0,
});

describe('the upload check before deleting everything', () => {
  it.each<[string, SyncStatusDto | null, OpLogStats | null, boolean, boolean, { clear: boolean; line: string | null; canSend: boolean }]>([
    ['a failed read', status(), stats(0), true, false, { clear: false, line: CHECK_FAILED, canSend: false }],
    ['sync not configured', status({ configured: false }), stats(5), false, false, { clear: true, line: null, canSend: false }],
    ['statistics missing', status(), null, false, false, { clear: false, line: CHECK_FAILED, canSend: false }],
    ['nothing waiting', status(), stats(0, 0), false, false, { clear: true, line: null, canSend: false }],
    ['revoked with writing waiting', status({ revoked: true }), stats(1), false, false, { clear: false, line: CHECK_REVOKED, canSend: false }],
    ['enabled with writing waiting', status(), stats(0, 2), false, false, { clear: false, line: CHECK_UNSENT, canSend: true }],
    ['enabled after a send attempt', status(), stats(3), false, true, { clear: false, line: CHECK_SEND_FAILED, canSend: true }],
    ['sync off with writing waiting', status({ enabled: false }), stats(1), false, false, { clear: false, line: CHECK_SYNC_OFF, canSend: false }],
  ])('%s', (_n, s, st, failed, after, want) => {
    const r = uploadCheck(s, st, failed, after);
    expect({ clear: r.clear, line: r.line, canSend: r.canSend }).toEqual(want);
    expect(r.confirmLabel).toBe(want.clear ? 'confirm' : 'delete anyway');
  });
});
