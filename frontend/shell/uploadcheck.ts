// Before "delete all writing": is there writing on this device that never
// reached the other devices? A pure reading of sync status and op-log
// statistics.
import type { OpLogStats, SyncStatusDto } from './commands';

export interface UploadCheck {
  clear: boolean;
  line: string | null;
  canSend: boolean;
  confirmLabel: 'confirm' | 'delete anyway';
}

export const CHECK_FAILED =
  'could not check whether everything has reached your other devices. delete it anyway only if you are sure.';
export const CHECK_REVOKED =
  'this device is off the account, so some of its writing never reached your other devices. export it to keep it, or delete it anyway.';
export const CHECK_UNSENT = 'some writing on this device has not reached your other devices yet. delete now and it is gone for good.';
export const CHECK_SEND_FAILED = 'that writing could not be sent. check your connection and try again, or delete it anyway.';
export const CHECK_SYNC_OFF =
  'sync is off on this device, so some of its writing has not reached your other devices. turn sync on to send it, or delete it anyway.';

const clear: UploadCheck = { clear: true, line: null, canSend: false, confirmLabel: 'confirm' };
const warn = (line: string, canSend = false): UploadCheck => ({ clear: false, line, canSend, confirmLabel: 'delete anyway' });

export function uploadCheck(
  status: SyncStatusDto | null,
  stats: OpLogStats | null,
  failed: boolean,
  afterSendAttempt = false,
): UploadCheck {
  if (failed) return warn(CHECK_FAILED);
  if (!status?.configured) return clear;
  if (!stats) return warn(CHECK_FAILED);
  if ((stats.local_only ?? 0) + (stats.pending_upload ?? 0) === 0) return clear;
  if (status.revoked) return warn(CHECK_REVOKED);
  if (status.enabled) return warn(afterSendAttempt ? CHECK_SEND_FAILED : CHECK_UNSENT, true);
  return warn(CHECK_SYNC_OFF);
}
