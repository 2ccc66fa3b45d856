// The desktop settings' sync panel as state: the tabs, the join fields,
// the dialogs, the e-mail form and the stored timings, around the shared
// set-up and pairing flow. The component only shows it.
import * as cmd from '../../shell/commands';
import { copyText } from './copy';
import { desktopScreen } from './desktop';
import { SyncFlow } from './flow.svelte';
import {
  clampTyped,
  completeError,
  desktopPairing,
  emailErrorText,
  hasHttpScheme,
  joinError,
  joinFieldProblems,
  joinPayload,
  joinReady,
  readPairingInfo,
  storedNumber,
  URL_SCHEME_TEXT,
  type JoinField,
} from './logic';

export type Tab = 'account' | 'devices' | 'timing' | 'mobile' | 'storage';
export interface Device {
  id: string;
  label: string | null;
  created_at: number;
  revoked_at: number | null;
  last_seen_ms: number | null;
}
export type Dialog =
  | { kind: 'reset'; error: string }
  | { kind: 'revoke'; device: Device; error: string }
  | { kind: 'switch-relay-input'; url: string; error: string }
  | { kind: 'switch-relay-confirm'; url: string; error: string };

export const TABS: Tab[] = ['account', 'devices', 'timing', 'mobile', 'storage'];

export class SyncPanel {
  readonly flow = new SyncFlow(desktopScreen((e) => (this.error = String(e))));
  readonly status = $derived(this.flow.status);
  loading = $state(true);
  tab = $state<Tab>('account');
  revealed = $state<string | null>(null);
  noPhrase = $state(false);
  inputMode = $state<'type' | 'scan'>('type');
  typedRelay = $state('');
  typedUserId = $state('');
  typedWords = $state('');
  pasted = $state('');
  deviceLimit = $state(false);
  error = $state('');
  // the typed join's fields: which were left once, and a refused join's
  // word on one of them
  joinTouched = $state<Partial<Record<JoinField, boolean>>>({});
  joinRefusal = $state<{ field: JoinField; text: string } | null>(null);
  readonly joinProblems = $derived(joinFieldProblems(this.typedRelay, this.typedUserId, this.typedWords));
  readonly canJoin = $derived(joinReady(this.typedRelay, this.typedUserId, this.typedWords));
  joinFieldError = (field: JoinField): string => {
    if (this.joinRefusal?.field === field) return this.joinRefusal.text;
    return this.joinTouched[field] ? (this.joinProblems[field] ?? '') : '';
  };
  editedJoinField = (field: JoinField) => {
    if (this.joinRefusal?.field === field) this.joinRefusal = null;
  };
  acting = $state(false);
  toast = $state('');
  dialog = $state<Dialog | null>(null);
  email = $state('');
  password = $state('');
  emailError = $state('');
  emailDone = $state('');
  emailSaving = $state(false);
  emailReload = $state(0);
  devicesReload = $state(0);
  storageReload = $state(0);
  statsReload = $state(0);
  pauseOnMetered = $state(false);
  batteryThreshold = $state(15);
  uploadDelay = $state(2000);

  toastTimer: ReturnType<typeof setTimeout> | undefined;

  readonly configured = $derived(this.status?.configured === true);
  readonly pairing = $derived(
    desktopPairing({ open: !this.flow.pairLeft, side: this.flow.finished ?? this.flow.side, phase: this.flow.phase, payload: this.flow.payload, out: this.flow.out }),
  );
  // a command of the panel or of the flow is out, all but the joining
  // device's wait to be added
  readonly busy = $derived(this.acting || this.flow.working || (this.flow.out !== null && this.flow.out !== 'complete'));
  readonly shownError = $derived(this.error || this.flow.setupError || this.flow.pairError);

  mount = () => {
    this.flow.resetSetup('idle');
    void this.reloadStatus();
    void (async () => {
      const read = (key: string) => cmd.get_setting(key).catch(() => null);
      const [delay, metered, battery] = await Promise.all([
        read('sync_save_debounce_ms'),
        read('sync_pause_on_metered'),
        read('sync_battery_threshold'),
      ]);
      this.uploadDelay = storedNumber(delay, 2000);
      this.pauseOnMetered = metered === 'true';
      this.batteryThreshold = storedNumber(battery, 15);
    })();
    return () => {
      this.flow.leavePairing();
      this.flow.setupLeft = true;
      clearTimeout(this.toastTimer);
    };
  };
  reloadStatus = async () => {
    await this.flow.load();
    this.loading = false;
  };

  // One error shows at a time: every action clears it first.
  clearErrors = () => {
    this.error = '';
    this.deviceLimit = false;
    this.flow.setupError = '';
    this.flow.pairError = '';
  };

  // The panel's own actions hold `acting` while they run. `map` gets the
  // failure itself: its text is String(e), a relay's refusal carries its
  // code too.
  act = async (fn: () => Promise<void>, map: (e: unknown) => string = (e) => String(e)) => {
    this.clearErrors();
    this.acting = true;
    try {
      await fn();
    } catch (e) {
      this.error = map(e);
    } finally {
      this.acting = false;
    }
  };

  copy = async (text: string, done = 'copied', secret = false) => {
    if (!(await copyText(text, secret))) return;
    this.toast = done;
    clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => (this.toast = ''), 1500);
  };
  copyKey = (e: KeyboardEvent, text: string, done: string, secret = false) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      void this.copy(text, done, secret);
    }
  };

  // ---- set-up wizard ----

  clearWizard = () => {
    this.flow.resetSetup('idle');
    this.error = '';
    this.flow.pairError = '';
  };

  // The phrase step shows once the phrase is made.
  generate = () => {
    this.clearErrors();
    this.flow.resetSetup('idle');
    void this.flow.makePhrase();
  };

  restore = () => {
    this.clearWizard();
    this.flow.mode = 'existing';
    this.flow.step = 'phrase';
  };

  next = () => {
    this.clearErrors();
    this.flow.next();
    if (this.flow.step === 'relay') this.chooseRelay('hosted');
  };

  chooseRelay = (choice: 'hosted' | 'self') => {
    this.flow.relay = choice;
    this.flow.relayUrl = '';
  };

  connect = () => {
    this.clearErrors();
    void this.flow.connect();
  };

  turnOn = () => {
    this.clearErrors();
    void this.flow.turnOn();
  };

  pause = () => {
    return this.act(async () => {
      await cmd.sync_set_enabled(false);
      await this.reloadStatus();
    });
  };

  // ---- joining as the new device ----

  clearPairing = () => {
    this.flow.leavePairing();
    this.inputMode = 'type';
    this.typedRelay = '';
    this.typedUserId = '';
    this.typedWords = '';
    this.pasted = '';
    this.joinTouched = {};
    this.joinRefusal = null;
    this.deviceLimit = false;
    this.error = '';
    this.flow.pairError = '';
  };

  startJoining = () => {
    this.clearWizard();
    this.clearPairing();
    this.flow.resetPairing();
  };

  onPasted = (text: string) => {
    this.pasted = text;
    const info = readPairingInfo(text);
    if (info.relay) this.typedRelay = info.relay;
    if (info.userId) this.typedUserId = info.userId;
    if (info.phrase) this.typedWords = info.phrase;
    this.joinTouched = { relay: this.typedRelay !== '', userId: this.typedUserId !== '', words: this.typedWords !== '' };
    this.joinRefusal = null;
  };

  join = async (scanned?: string) => {
    if (scanned === undefined && !this.canJoin) return;
    const payload = scanned ?? joinPayload(this.typedRelay, this.typedUserId, this.typedWords);
    this.clearErrors();
    this.joinRefusal = null;
    await this.flow.join(payload);
    if (!this.flow.pairError || this.flow.phase !== 'waiting') return;
    // a typed field is told beside it; a scanned code has no field
    const refused = joinError(this.flow.pairFailure);
    if (refused.field && scanned === undefined) {
      this.joinRefusal = { field: refused.field, text: refused.text };
      this.flow.pairError = '';
    }
  };

  newCodesMatch = async () => {
    this.clearErrors();
    await this.flow.confirmJoin();
    if (this.flow.pairError && this.flow.phase === 'waiting') this.deviceLimit = completeError(this.flow.pairFailure).deviceLimit;
  };

  onScanned = (text: string) => {
    if (this.busy || this.pairing !== 'new_input') return;
    void this.join(text);
  };
  onScanError = (text: string) => {
    this.error = `scanner: ${text}`;
    this.inputMode = 'type';
  };

  // ---- adding a device from this one ----

  startAdding = () => {
    this.clearErrors();
    this.clearPairing();
    this.flow.resetPairing();
    void this.flow.startCode();
  };

  existingCodesMatch = async () => {
    this.clearErrors();
    await this.flow.confirmShow();
    if (this.flow.phase !== 'done') return;
    this.clearPairing();
    this.devicesReload++;
  };

  // ---- the account tab, configured ----

  reveal = () => {
    return this.act(async () => {
      const p = await cmd.sync_reveal_phrase();
      this.revealed = p;
      this.noPhrase = p === null;
    });
  };
  hide = () => {
    this.revealed = null;
    this.noPhrase = false;
  };

  saveEmail = async (e: SubmitEvent) => {
    e.preventDefault();
    this.emailError = '';
    this.emailDone = '';
    const address = this.email.trim();
    const pass = this.password.trim();
    if (!address || !pass) {
      this.emailError = 'enter an email and password.';
      return;
    }
    this.emailSaving = true;
    try {
      await cmd.sync_set_account_email(address, pass);
      this.email = '';
      this.password = '';
      this.emailReload++;
      this.emailDone = 'verification sent. check your inbox.';
    } catch (err) {
      this.emailError = emailErrorText(err);
    } finally {
      this.emailSaving = false;
    }
  };

  pairAgain = () => {
    return this.act(async () => {
      await cmd.sync_reset();
      await this.reloadStatus();
      this.clearWizard();
      this.tab = 'account';
      this.clearPairing();
      this.flow.resetPairing();
    });
  };

  // ---- timing and mobile ----

  storeDelay = (text: string) => {
    this.uploadDelay = clampTyped(text, 0, 10000);
    cmd.set_setting('sync_save_debounce_ms', String(this.uploadDelay)).catch((e) => console.error('save sync-debounce failed:', e));
  };
  storeMetered = (on: boolean) => {
    this.pauseOnMetered = on;
    cmd.set_setting('sync_pause_on_metered', on ? 'true' : 'false').catch((e) => console.error('save pause-on-metered failed:', e));
  };
  storeBattery = (text: string) => {
    this.batteryThreshold = clampTyped(text, 0, 100);
    cmd.set_setting('sync_battery_threshold', String(this.batteryThreshold)).catch((e) => console.error('save battery threshold failed:', e));
  };

  // ---- dialogs ----

  closeDialog = () => {
    this.dialog = null;
  };
  backToInput = () => {
    if (this.dialog?.kind === 'switch-relay-confirm') this.dialog = { kind: 'switch-relay-input', url: this.dialog.url, error: '' };
  };
  confirmDialog = async () => {
    const d = this.dialog;
    if (!d) return;
    if (d.kind === 'switch-relay-input') {
      const url = d.url.trim();
      if (!hasHttpScheme(url)) {
        this.dialog = { ...d, error: URL_SCHEME_TEXT };
        return;
      }
      this.dialog = { kind: 'switch-relay-confirm', url, error: '' };
      return;
    }
    this.acting = true;
    try {
      if (d.kind === 'reset') await cmd.sync_reset();
      else if (d.kind === 'revoke') await cmd.sync_revoke_device(d.device.id);
      else await cmd.sync_switch_relay(d.url);
      this.dialog = null;
      if (d.kind === 'revoke') this.devicesReload++;
      await this.reloadStatus();
    } catch (e) {
      if (this.dialog) this.dialog = { ...this.dialog, error: String(e) } as Dialog;
    } finally {
      this.acting = false;
    }
  };
  gcNow = () => {
    return this.act(async () => {
      await cmd.attachment_gc();
      this.storageReload++;
    });
  };
  replay = () => {
    return this.act(async () => {
      await cmd.sync_replay_failed();
      this.statsReload++;
    });
  };
}
