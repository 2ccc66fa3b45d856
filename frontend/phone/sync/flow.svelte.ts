// The sync screens' state, kept by the layout: the status and devices, the
// pairing in both directions and the set-up. Each flow has a left flag, set
// while its screen is not in the stack; answers that arrive then change
// nothing.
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
} from '../../shell/commands';
import { copyText } from '../../views/sync/copy';
import { enrolCommand, payloadSecret, wordsOf } from '../../views/sync/logic';
import {
  connectPlan,
  pairingErrorText,
  phraseValid,
  pollForCode,
  setupErrorText,
  sideOf,
  statusWord,
  type Phase,
  type Side,
  type SyncFacts,
} from './rules';

export interface Device {
  id: string;
  label?: string | null;
  revoked_at?: number | null;
  last_seen_ms?: number | null;
  created_at?: number | null;
}

export const PHRASE_FAILED = 'could not make a phrase. try again.';

export interface FlowHooks {
  // the open page's refresh after this device's journal changed
  refreshPage: () => void;
}

export class SyncFlow {
  status = $state<SyncFacts | null>(null);
  devices = $state<Device[]>([]);
  loading = $state(false);
  disconnecting = false;
  deleting = false;
  deleteFailed = $state(false);

  // pairing
  pairLeft = true;
  phase = $state<Phase>('waiting');
  words = $state('');
  sas = $state('');
  pairToken = '';
  ephemeralPub = '';
  payload = $state('');
  otherName = $state('');
  finished = $state<Side | null>(null);
  pairError = $state('');

  // set-up
  setupLeft = true;
  step = $state<'phrase' | 'relay' | 'done'>('phrase');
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

  constructor(private hooks: FlowHooks) {}

  async load(): Promise<void> {
    this.loading = true;
    try {
      this.status = (await sync_status()) as SyncFacts;
    } catch {
      console.warn('shell: could not read the sync state');
      this.status = null;
    }
    if (this.status?.configured) {
      try {
        this.devices = (await sync_list_devices()) as Device[];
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
    this.pairLeft = false;
    this.phase = 'waiting';
    this.words = '';
    this.sas = '';
    this.pairToken = '';
    this.ephemeralPub = '';
    this.payload = '';
    this.otherName = '';
    this.finished = null;
    this.pairError = '';
  }

  async startCode(): Promise<void> {
    this.phase = 'starting';
    let answer: { pair_token?: unknown; qr_payload?: unknown };
    try {
      answer = (await pair_existing_start(900)) as typeof answer;
    } catch (e) {
      if (this.pairLeft) return;
      console.warn('shell: could not start a pairing');
      this.pairError = pairingErrorText(e);
      this.phase = 'waiting';
      return;
    }
    if (this.pairLeft) return;
    const token = String(answer.pair_token ?? '');
    this.pairToken = token;
    this.payload = String(answer.qr_payload ?? '');
    // The token's groups, then the pairing secret's, as the other device
    // types them.
    this.words = wordsOf(token, payloadSecret(this.payload));
    this.phase = 'waiting';
    const out = await pollForCode({
      fetch: () => pair_existing_fetch_sas(token, 5) as Promise<{ sas: string; ephemeral_pub_b64: string }>,
      left: () => this.pairLeft || this.pairToken !== token,
    });
    if (out.kind === 'left') return;
    if (out.kind === 'failed') {
      this.pairError = out.text;
      return;
    }
    this.sas = String(out.code.sas ?? '');
    this.ephemeralPub = String(out.code.ephemeral_pub_b64 ?? '');
    this.phase = 'verify';
  }

  otherDeviceName(): string {
    return this.otherName.trim() || 'another device';
  }

  async confirmShow(): Promise<void> {
    this.phase = 'working';
    try {
      await pair_existing_confirm({ pairToken: this.pairToken, ephemeralPubB64: this.ephemeralPub, newDeviceLabel: this.otherDeviceName() });
    } catch (e) {
      if (this.pairLeft) return;
      console.warn('shell: could not finish the pairing');
      this.pairError = pairingErrorText(e);
      this.phase = 'verify';
      return;
    }
    if (this.pairLeft) return;
    this.finished = 'show';
    this.phase = 'done';
    await this.load();
  }

  async join(payload: string): Promise<void> {
    this.payload = payload;
    this.pairError = '';
    this.phase = 'working';
    let answer: { sas?: unknown };
    try {
      answer = (await pair_new_join(payload)) as typeof answer;
    } catch (e) {
      if (this.pairLeft) return;
      console.warn('shell: could not join with that code');
      this.pairError = pairingErrorText(e);
      this.phase = 'waiting';
      return;
    }
    if (this.pairLeft) return;
    this.sas = String(answer.sas ?? '');
    this.phase = 'verify';
  }

  async confirmJoin(): Promise<void> {
    this.phase = 'working';
    try {
      await pair_new_complete(this.payload, 'this device', 120);
    } catch (e) {
      if (this.pairLeft) return;
      console.warn('shell: could not join with that code');
      this.pairError = pairingErrorText(e);
      this.phase = 'waiting';
      return;
    }
    if (this.pairLeft) return;
    this.finished = 'join';
    this.phase = 'done';
    this.hooks.refreshPage();
    await this.load();
  }

  // ---- set-up ----

  resetSetup(): void {
    this.setupLeft = false;
    this.step = 'phrase';
    this.mode = 'generate';
    this.generated = '';
    this.typed = '';
    this.relay = 'hosted';
    this.relayUrl = '';
    this.deviceName = '';
    this.working = false;
    this.setupError = '';
  }

  async makePhrase(): Promise<void> {
    this.working = true;
    try {
      const p = String((await sync_generate_phrase()) ?? '').trim();
      if (this.setupLeft) return;
      if (p) this.generated = p;
      else this.setupError = PHRASE_FAILED;
    } catch {
      if (this.setupLeft) return;
      console.warn('shell: could not make a recovery phrase');
      this.setupError = PHRASE_FAILED;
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
    if (this.mode === 'existing' && !phraseValid(this.typed)) this.setupError = 'phrase must be 24 words';
    else if (this.mode === 'generate' && !this.generated) this.setupError = PHRASE_FAILED;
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
    const planned = connectPlan({
      relay: this.relay,
      typedUrl: this.relayUrl,
      mode: this.mode,
      typed: this.typed,
      generated: this.generated,
      name: this.deviceName,
    });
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
      if (kind !== 'sync_init') this.hooks.refreshPage();
      this.generated = '';
      this.typed = '';
      this.step = 'done';
      await this.load();
    } catch (e) {
      if (this.setupLeft) return;
      console.warn('shell: sync setup did not finish');
      this.setupError = setupErrorText(e);
    } finally {
      if (!this.setupLeft) this.working = false;
    }
  }

  // Answers whether the set-up screen should close.
  async turnOn(): Promise<boolean> {
    if (this.working) return false;
    this.working = true;
    try {
      await sync_set_enabled(true);
      if (this.setupLeft) return false;
      await this.load();
      if (this.mode === 'existing')
        sync_force_pull().catch(() => console.warn('shell: force-pull after recovery failed'));
      return true;
    } catch (e) {
      if (this.setupLeft) return false;
      console.warn('shell: could not turn sync on');
      this.setupError = setupErrorText(e);
      return false;
    } finally {
      if (!this.setupLeft) this.working = false;
    }
  }
}
