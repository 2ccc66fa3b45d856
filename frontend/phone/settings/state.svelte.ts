// What the settings tab reads and writes: the flags, the lock and the
// export. Lives with the layout, so a pushed screen and the list agree.
import {
  change_passphrase,
  check_encryption_status,
  get_setting,
  remove_encryption,
  set_lock_timeout,
  set_setting,
  setup_encryption,
} from '../../shell/commands';
import { hasFailureCode } from '../../shell/call';
import { announceLockSettings } from '../../shell/events';
import { ENCRYPTED_KEY_NOT_KEPT } from '../../shell/passphrase';
import { shareArchive } from '../../views/export/archive';
import { crdtFlag, DONE_TOASTS, formOffered, formReadiness, layoutSwitch, timeoutOf, type ExportStatus, type LockForm } from './values';

export class SettingsState {
  crdt = $state(true);
  layout = $state(true);
  editEarlier = $state(false);
  lockOn = $state(false);
  timeout = $state(0);
  exportStatus = $state<ExportStatus>({ kind: 'none' });

  form = $state<LockForm | null>(null);
  current = $state('');
  next = $state('');
  again = $state('');
  lockError = $state('');
  running = $state(false);

  readonly readiness = $derived(this.form ? formReadiness(this.form, { current: this.current, next: this.next, again: this.again }) : null);

  async readFlags(): Promise<void> {
    const read = async (key: string, log: string, take: (v: string | null) => void) => {
      try {
        take(await get_setting(key));
      } catch {
        console.warn(log);
      }
    };
    await Promise.all([
      read('enable_yjs', 'shell: could not read the labs flag', (v) => (this.crdt = crdtFlag(v))),
      read('try_new_shell', 'shell: could not read the layout switch', (v) => (this.layout = layoutSwitch(v))),
      read('edit_earlier_pages', 'shell: could not read edit earlier pages', (v) => (this.editEarlier = v === 'true')),
      this.readLock(),
    ]);
  }

  async readLock(): Promise<void> {
    try {
      this.lockOn = await check_encryption_status();
    } catch {
      console.warn('shell: could not read the lock state');
    }
    try {
      this.timeout = timeoutOf(await get_setting('lock_timeout_minutes'));
    } catch {
      console.warn('shell: could not read the lock timeout');
    }
    // an open form that no longer applies closes itself
    if (this.form && !formOffered(this.form, this.lockOn)) this.closeForm();
  }

  async save(key: string, value: string, log: string): Promise<void> {
    try {
      await set_setting(key, value);
    } catch {
      console.warn(log);
    }
  }

  setCrdt(on: boolean) {
    this.crdt = on;
    void this.save('enable_yjs', String(on), 'shell: could not save the labs flag');
  }
  setLayout(on: boolean) {
    this.layout = on;
    void this.save('try_new_shell', String(on), 'shell: could not save the layout switch');
  }
  setEditEarlier(on: boolean) {
    this.editEarlier = on;
    void this.save('edit_earlier_pages', String(on), 'shell: could not save edit earlier pages');
  }

  async chooseTimeout(minutes: number): Promise<void> {
    this.timeout = minutes;
    try {
      await set_lock_timeout(minutes);
      announceLockSettings({ timeoutMin: minutes });
    } catch {
      console.warn('shell: could not save the lock timeout');
    }
  }

  async exportAll(): Promise<void> {
    if (this.exportStatus.kind === 'working') return;
    this.exportStatus = { kind: 'working' };
    try {
      const r = await shareArchive();
      this.exportStatus = { kind: 'done', pages: r.pageCount };
    } catch {
      console.warn('shell: the export did not finish');
      this.exportStatus = { kind: 'failed' };
    }
  }

  openForm(form: LockForm) {
    if (!formOffered(form, this.lockOn)) return;
    this.clearFields();
    this.form = form;
  }
  closeForm() {
    this.clearFields();
    this.form = null;
  }
  private clearFields() {
    this.current = '';
    this.next = '';
    this.again = '';
    this.lockError = '';
  }
  edited() {
    this.lockError = '';
  }

  // Answers the toast to raise, or null when the form stays open.
  async submit(): Promise<string | null> {
    const form = this.form;
    if (!form || this.running || !this.readiness?.ready) return null;
    this.running = true;
    this.lockError = '';
    let kept = true;
    try {
      if (form === 'setup') await setup_encryption(this.next);
      else if (form === 'change') await change_passphrase(this.current, this.next);
      else await remove_encryption(this.current);
    } catch (e) {
      // The file is encrypted even when the keyring would not keep the key.
      kept = !(form === 'setup' && hasFailureCode(e, 'key_not_kept'));
      if (kept) {
        this.lockError = String(e);
        this.running = false;
        return null;
      }
    }
    this.running = false;
    this.closeForm();
    await this.readLock();
    announceLockSettings({ encrypted: this.lockOn });
    return kept ? DONE_TOASTS[form] : ENCRYPTED_KEY_NOT_KEPT;
  }
}
