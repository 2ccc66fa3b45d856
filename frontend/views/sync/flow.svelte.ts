// The sync set-up and the pairing in both directions, as the desktop
// settings and the phone's sync screens both run them: the status and
// devices, the steps, the commands and what each answer changes. What the
// two screens tell differently (the failure texts, how a typed phrase is
// read, the wait for the other device, the wait for a pull) is the screen's
// part, given to the constructor.
//
// Each flow has a left flag, set while its screen is not shown; answers
// that arrive then change nothing. Opening a pairing again starts a new run,
// so the answers of the run before fall on the floor too.
import {
  pair_existing_confirm,
  pair_existing_fetch_sas,
  pair_existing_start,
  pair_new_complete,
  pair_new_join,
  sync_delete_account,
  sync_force_pull,
  sync_generate_phrase,
  sync_init,
  sync_list_devices,
  sync_recover,
  sync_relay_health,
  sync_reset,
  sync_self_enroll,
  sync_set_enabled,
  sync_status,
  type SyncStatusDto,
} from '../../shell/commands';
import { copyText } from './copy';
import {
  connectPlan,
  enrolCommand,
  payloadSecret,
  sideOf,
  statusWord,
  wordsOf,
  type PairCommand,
  type Phase,
  type Side,
} from './logic';

export interface Device {
  id: string;
  label?: string | null;
  revoked_at?: number | null;
  last_seen_ms?: number | null;
  created_at?: number | null;
}

export interface JoinerCode {
  sas: string;
  ephemeral_pub_b64: string;
}
export type CodeOutcome = { kind: 'code'; code: JoinerCode } | { kind: 'failed'; text: string } | { kind: 'left' };

export type SetupStep = 'idle' | 'phrase' | 'relay' | 'done';

export interface FlowScreen {
  // the open page's refresh after this device's journal changed
  refreshPage: () => void;
  // the typed phrase as the enrolment takes it, or null unless 24 words
  readPhrase: (typed: string) => string | null;
  phraseLengthText: string;
  // a phrase that could not be made (`error` undefined: an empty answer)
  phraseFailedText: (error?: unknown) => string;
  connectErrorText: (error: unknown) => string;
  turnOnErrorText: (error: unknown) => string;
  pairingErrorText: (error: unknown, command: PairCommand) => string;
  // rounds of fetch until the joining device's code, a failure, or left
  waitForCode: (fetch: () => Promise<JoinerCode>, left: () => boolean) => Promise<CodeOutcome>;
  // whether the status read brings the device list with it
  listDevices: boolean;
  // a status that could not be read; by default the status is gone
  statusFailed?: (error: unknown) => void;
  // whether turning a recovered device on waits for its pull
  waitForPull: boolean;
}

export class SyncFlow {
  status = $state<SyncStatusDto | null>(null);
  devices = $state<Device[]>([]);
  loading = $state(false);
  disconnecting = false;
  deleting = false;
  deleteFailed = $state(false);

  // pairing
  pairLeft = $state(true);
  private pairRun = 0;
  phase = $state<Phase>('waiting');
  out = $state<PairCommand | null>(null);
  words = $state('');
  sas = $state('');
  pairToken = '';
  ephemeralPub = '';
  payload = $state('');
  otherName = $state('');
  // the name this device joins under
  joinName = $state('');
  finished = $state<Side | null>(null);
  pairError = $state('');
  // the last pairing failure itself, for a screen that tells more of it
  pairFailure: unknown = null;

  // set-up
  setupLeft = true;
  step = $state<SetupStep>('idle');
  mode = $state<'generate' | 'existing'>('generate');
  generated = $state('');
  typed = $state('');
  relay = $state<'hosted' | 'self'>('hosted');
  relayUrl = $state('');
  deviceName = $state('');
  working = $state(false);
  setupError = $state('');

  readonly word = $derived(statusWord(this.status));
  readonly side = $derived(sideOf(this.status));

  constructor(private screen: FlowScreen) {}

  async load(): Promise<void> {
    this.loading = true;
    try {
      this.status = await sync_status();
    } catch (e) {
      if (this.screen.statusFailed) this.screen.statusFailed(e);
      else {
        console.warn('shell: could not read the sync state');
        this.status = null;
      }
    }
    if (!this.screen.listDevices) this.devices = [];
    else if (this.status?.configured) {
      try {
        this.devices = await sync_list_devices();
      } catch {
        console.warn('shell: could not read the devices');
        this.devices = [];
      }
    } else this.devices = [];
    this.loading = false;
  }

  async setEnabled(on: boolean): Promise<void> {
    try {
      await sync_set_enabled(on);
    } catch {
      console.warn('shell: could not change whether sync is on');
    }
    await this.load();
  }

  async disconnect(): Promise<void> {
    if (this.disconnecting) return;
    this.disconnecting = true;
    try {
      await sync_reset();
    } catch {
      console.warn('shell: could not disconnect sync');
    }
    await this.load();
    if (!this.status?.configured) this.phase = 'waiting';
    this.disconnecting = false;
  }

  // Answers whether the delete sheet opens again with its failure note.
  async deleteAccount(): Promise<boolean> {
    if (this.deleting) return false;
    this.deleting = true;
    let failed = false;
    try {
      await sync_delete_account();
    } catch {
      console.warn('shell: could not delete the sync account');
      failed = true;
    }
    await this.load();
    if (!this.status?.configured) this.phase = 'waiting';
    if (failed) this.deleteFailed = true;
    this.deleting = false;
    return failed;
  }

  // ---- pairing ----

  resetPairing(): void {
    this.pairRun++;
    this.pairLeft = false;
    this.phase = 'waiting';
    this.out = null;
    this.words = '';
    this.sas = '';
    this.pairToken = '';
    this.ephemeralPub = '';
    this.payload = '';
    this.otherName = '';
    this.joinName = '';
    this.finished = null;
    this.pairError = '';
    this.pairFailure = null;
  }

  leavePairing(): void {
    this.pairRun++;
    this.pairLeft = true;
    this.out = null;
  }

  // Whether the run begun as `run` is over: left, or opened again since.
  private gone(run: number): boolean {
    return this.pairLeft || run !== this.pairRun;
  }

  // Sends one pairing command; answers its answer, or undefined after a
  // failure (told, the phase set back to `back`) or once the run is over.
  private async send<T>(command: PairCommand, busy: Phase, back: Phase, call: () => Promise<T>, warn: string): Promise<T | undefined> {
    const run = this.pairRun;
    this.phase = busy;
    this.out = command;
    try {
      const answer = await call();
      if (this.gone(run)) return undefined;
      this.out = null;
      return answer;
    } catch (e) {
      if (this.gone(run)) return undefined;
      console.warn(warn);
      this.out = null;
      this.pairFailure = e;
      this.pairError = this.screen.pairingErrorText(e, command);
      this.phase = back;
      return undefined;
    }
  }

  async startCode(): Promise<void> {
    const answer = await this.send(
      'start',
      'starting',
      'waiting',
      () => pair_existing_start(900),
      'shell: could not start a pairing',
    );
    if (!answer) return;
    const run = this.pairRun;
    const token = String(answer.pair_token ?? '');
    this.pairToken = token;
    this.payload = String(answer.qr_payload ?? '');
    // The token's groups, then the pairing secret's, as the other device
    // types them.
    this.words = wordsOf(token, payloadSecret(this.payload));
    this.phase = 'waiting';
    const got = await this.screen.waitForCode(
      () => pair_existing_fetch_sas(token, 5),
      () => this.gone(run) || this.pairToken !== token,
    );
    if (got.kind === 'left' || this.gone(run)) return;
    if (got.kind === 'failed') {
      this.pairError = got.text;
      return;
    }
    this.sas = String(got.code.sas ?? '');
    this.ephemeralPub = String(got.code.ephemeral_pub_b64 ?? '');
    this.phase = 'verify';
  }

  otherDeviceName(): string {
    return this.otherName.trim() || 'another device';
  }

  async confirmShow(): Promise<void> {
    const args = { pairToken: this.pairToken, ephemeralPubB64: this.ephemeralPub, newDeviceLabel: this.otherDeviceName() };
    const run = this.pairRun;
    await this.send('confirm', 'working', 'verify', () => pair_existing_confirm(args), 'shell: could not finish the pairing');
    if (this.gone(run) || this.phase !== 'working') return;
    this.finished = 'show';
    this.phase = 'done';
    await this.load();
  }

  async join(payload: string): Promise<void> {
    this.payload = payload;
    this.pairError = '';
    const answer = await this.send(
      'join',
      'working',
      'waiting',
      () => pair_new_join(payload),
      'shell: could not join with that code',
    );
    if (!answer) return;
    this.sas = String(answer.sas ?? '');
    this.phase = 'verify';
  }

  async confirmJoin(): Promise<void> {
    const run = this.pairRun;
    let joined = false;
    await this.send(
      'complete',
      'working',
      'waiting',
      async () => {
        await pair_new_complete(this.payload, this.joinName.trim() || 'this device', 120);
        joined = true;
      },
      'shell: could not join with that code',
    );
    // joined after the screen was left: the status is this device's still
    if (this.gone(run)) return void (joined && this.load());
    if (!joined) return;
    this.finished = 'join';
    this.phase = 'done';
    this.screen.refreshPage();
    await this.load();
  }

  // ---- set-up ----

  resetSetup(step: SetupStep = 'phrase'): void {
    this.setupLeft = false;
    this.step = step;
    this.mode = 'generate';
    this.generated = '';
    this.typed = '';
    this.relay = 'hosted';
    this.relayUrl = '';
    this.deviceName = '';
    this.working = false;
    this.setupError = '';
  }

  // A set-up begun from idle shows its phrase step once the phrase is made.
  async makePhrase(): Promise<void> {
    this.working = true;
    try {
      const p = String((await sync_generate_phrase()) ?? '').trim();
      if (this.setupLeft) return;
      if (p) {
        this.generated = p;
        if (this.step === 'idle') this.step = 'phrase';
      } else this.setupError = this.screen.phraseFailedText();
    } catch (e) {
      if (this.setupLeft) return;
      console.warn('shell: could not make a recovery phrase');
      this.setupError = this.screen.phraseFailedText(e);
    } finally {
      if (!this.setupLeft) this.working = false;
    }
  }

  setMode(mode: 'generate' | 'existing'): void {
    this.mode = mode;
    this.setupError = '';
    if (mode === 'generate' && !this.generated && !this.working) void this.makePhrase();
  }

  setRelay(relay: 'hosted' | 'self'): void {
    this.relay = relay;
    this.setupError = '';
  }

  // Answers whether the phrase went to the clipboard.
  copyPhrase(): Promise<boolean> {
    return copyText(this.generated, true);
  }

  next(): void {
    if (this.mode === 'existing' && this.screen.readPhrase(this.typed) === null) this.setupError = this.screen.phraseLengthText;
    else if (this.mode === 'generate' && !this.generated) this.setupError = this.screen.phraseFailedText();
    else {
      this.setupError = '';
      this.step = 'relay';
    }
  }

  backToPhrase(): void {
    this.step = 'phrase';
    this.setupError = '';
  }

  async connect(): Promise<void> {
    if (this.working) return;
    const planned = connectPlan(
      {
        relay: this.relay,
        typedUrl: this.relayUrl,
        mode: this.mode,
        typed: this.typed,
        generated: this.generated,
        name: this.deviceName,
      },
      undefined,
      (typed) => this.screen.readPhrase(typed) ?? '',
    );
    if (!planned.ok) {
      this.setupError = planned.error;
      return;
    }
    const { url, phrase, name } = planned.plan;
    this.working = true;
    this.setupError = '';
    try {
      const health = await sync_relay_health(url);
      if (this.setupLeft) return;
      const kind = enrolCommand(health, this.mode);
      const enrol = kind === 'sync_self_enroll' ? sync_self_enroll : kind === 'sync_recover' ? sync_recover : sync_init;
      await enrol(phrase, url, name);
      if (this.setupLeft) return;
      if (kind !== 'sync_init') this.screen.refreshPage();
      this.generated = '';
      this.typed = '';
      this.step = 'done';
      await this.load();
    } catch (e) {
      if (this.setupLeft) return;
      console.warn('shell: sync setup did not finish');
      this.setupError = this.screen.connectErrorText(e);
    } finally {
      if (!this.setupLeft) this.working = false;
    }
  }

  // Turns sync on, from the set-up's last step or to resume; a device that
  // recovered its account pulls. Answers whether the set-up should close.
  async turnOn(): Promise<boolean> {
    if (this.working) return false;
    this.working = true;
    this.setupError = '';
    try {
      await sync_set_enabled(true);
      if (this.setupLeft) return false;
      await this.load();
      const pull = this.mode === 'existing' && this.step === 'done';
      this.step = 'idle';
      if (pull && this.screen.waitForPull) {
        try {
          await sync_force_pull();
        } catch (e) {
          console.error('force-pull after recovery failed:', e);
        }
        await this.load();
      } else if (pull) sync_force_pull().catch(() => console.warn('shell: force-pull after recovery failed'));
      return true;
    } catch (e) {
      if (this.setupLeft) return false;
      console.warn('shell: could not turn sync on');
      this.setupError = this.screen.turnOnErrorText(e);
      return false;
    } finally {
      if (!this.setupLeft) this.working = false;
    }
  }
}
