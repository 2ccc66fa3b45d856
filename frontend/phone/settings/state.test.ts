import { beforeEach, describe, expect, it, vi } from 'vitest';

const cmd = vi.hoisted(() => ({
  check_encryption_status: vi.fn(),
  get_setting: vi.fn(),
  set_setting: vi.fn(),
  setup_encryption: vi.fn(),
  change_passphrase: vi.fn(),
  remove_encryption: vi.fn(),
  set_lock_timeout: vi.fn(),
}));
const fired = vi.hoisted(() => [] as unknown[]);
vi.mock('../../shell/commands', () => cmd);
vi.mock('../../shell/events', () => ({ announceLockSettings: (d: unknown) => fired.push(d) }));
vi.mock('../../views/export/archive', () => ({ shareArchive: vi.fn() }));

import { SettingsState } from './state.svelte';
import { codedFailure } from '../../shell/testing';

beforeEach(() => {
  for (const f of Object.values(cmd)) f.mockReset();
  fired.length = 0;
  cmd.get_setting.mockResolvedValue(null);
});

describe('the lock forms', () => {
  it('an open setup form closes itself once the lock reads as on', async () => {
    const st = new SettingsState();
    cmd.check_encryption_status.mockResolvedValue(false);
    await st.readLock();
    st.openForm('setup');
    st.next = 'eight888';
    cmd.check_encryption_status.mockResolvedValue(true);
    await st.readLock();
    expect([st.form, st.next]).toEqual([null, '']);
    // and the forms of the other state cannot open
    st.openForm('setup');
    expect(st.form).toBeNull();
  });

  it('a failure keeps the form with the command text; success closes it, tells the page and answers the toast', async () => {
    const st = new SettingsState();
    cmd.check_encryption_status.mockResolvedValue(true);
    await st.readLock();
    st.openForm('change');
    Object.assign(st, { current: 'old', next: 'new passphrase', again: 'new passphrase' });
    cmd.change_passphrase.mockRejectedValueOnce('wrong passphrase');
    expect(await st.submit()).toBeNull();
    expect([st.form, st.lockError, st.running, st.next]).toEqual(['change', 'wrong passphrase', false, 'new passphrase']);
    expect(fired).toEqual([]);
    st.edited();
    expect(st.lockError).toBe('');

    cmd.change_passphrase.mockResolvedValueOnce(null);
    expect(await st.submit()).toBe('the passphrase changed, on every device');
    expect(cmd.change_passphrase).toHaveBeenLastCalledWith('old', 'new passphrase');
    expect([st.form, st.current]).toEqual([null, '']);
    expect(fired).toEqual([{ encrypted: true }]);
  });

  // The journal is encrypted though the keyring refused the key: the form
  // closes and says so, as the desktop's does; the same text without the
  // code is a failure like any other.
  const NOT_KEPT = 'encryption succeeded but failed to store key in keyring: refused';
  it.each([
    ['with its code', codedFailure(NOT_KEPT, 'key_not_kept'), 'your writing is encrypted. the passphrase could not be kept on this device, so each launch asks for it.', null, ''],
    ['by its words alone', NOT_KEPT, null, 'setup', NOT_KEPT],
  ])('a set-up whose key was not kept, %s', async (_, failure, toast, form, shown) => {
    const st = new SettingsState();
    cmd.check_encryption_status.mockResolvedValue(false);
    await st.readLock();
    st.openForm('setup');
    Object.assign(st, { next: 'eight888', again: 'eight888' });
    cmd.setup_encryption.mockRejectedValueOnce(failure);
    cmd.check_encryption_status.mockResolvedValue(true);
    expect(await st.submit()).toBe(toast);
    expect([st.form, st.lockError]).toEqual([form, shown]);
    expect(fired).toEqual(toast === null ? [] : [{ encrypted: true }]);
  });

  it('a form that is not ready sends nothing', async () => {
    const st = new SettingsState();
    cmd.check_encryption_status.mockResolvedValue(false);
    await st.readLock();
    st.openForm('setup');
    Object.assign(st, { next: 'seven77', again: 'seven77' });
    expect(await st.submit()).toBeNull();
    expect(cmd.setup_encryption).not.toHaveBeenCalled();
  });
});

describe('the timeout', () => {
  it('shows the choice at once and is announced only once stored', async () => {
    const st = new SettingsState();
    cmd.set_lock_timeout.mockRejectedValueOnce('disk full');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await st.chooseTimeout(5);
    expect([st.timeout, fired]).toEqual([5, []]);
    expect(warn).toHaveBeenCalledWith('shell: could not save the lock timeout');
    cmd.set_lock_timeout.mockResolvedValueOnce(null);
    await st.chooseTimeout(30);
    expect(fired).toEqual([{ timeoutMin: 30 }]);
    warn.mockRestore();
  });
});
