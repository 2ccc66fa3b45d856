// The app root's state (one reactive object) and the steps that run on it:
// mount, the idle lock, launch actions, unlock and delete all.
import * as cmd from './commands';
import type { StartupFailure } from './commands';
import { drainActions, localDate, NOTICE_MS, type ContinueFocus, type DesktopIntent, type Intent } from './actions';
import { EV, fire, onWindow, type LockSettingsDetail } from './events';
import { runFlushes } from './flush';
import { hostWindow, listenNative } from './host';
import { IDLE_CHECK_MS, shouldIdleLock } from './idle';
import { mayDrainActions } from './screen';
import { applyFontFamily, applyFontSize, applyTone, applyUiScale, parseFontSize, parseMinutes, parseUiScale, rememberedTone, rememberTone } from './theme';
import { isMacPlatform, isMobilePlatform } from './chrome';
import { loadEditEarlier } from './editEarlier';
import { journal } from './journal/store.svelte';

export type Space = 'page' | 'memory';
// Where the page view's keyboard focus goes when it next mounts: memory
// closed without a page chosen gives it back to "open memory"; an unlock to
// the editor.
export type Arrival = 'memory' | 'unlock' | null;

export const root = $state({
  space: 'page' as Space,
  tone: 'cream',
  fontFamily: 'lora',
  fontSize: 16,
  encrypted: false,
  locked: false,
  startupFailure: null as StartupFailure | null,
  onboarded: null as boolean | null,
  continueFocus: null as ContinueFocus | null,
  desktopIntent: null as DesktopIntent | null,
  notice: '',
  lastActivity: Date.now(),
  lockTimeout: 0,
  isMac: false,
  isMobilePlatform: false,
  shellPresent: false,
  // undefined until the labs switch was read; null when it is absent
  tryNewShell: undefined as string | null | undefined,
  // the idle lock closed the journal and `lock` has answered (or failed)
  lockSettled: true,
  arrival: null as Arrival,
});

export const JUST_UNLOCKED = 'quorvel:just-unlocked';
export const LOCK_NOW_EVENT = 'desktop://lock-now';
export const IDLE_FLUSH_MS = 5000;

let intentSeq = 0;
// A journal closed by `lock` before a reload answers none of the settings
// the root reads at mount; they are read again once it is unlocked.
let rereadAfterUnlock = false;
let noticeTimer: ReturnType<typeof setTimeout> | null = null;

export function showNotice(text: string): void {
  root.notice = text;
  if (noticeTimer) clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    root.notice = '';
    noticeTimer = null;
  }, NOTICE_MS);
}

export function openFocus(focus: ContinueFocus | null, intent?: Intent): void {
  root.continueFocus = focus;
  root.space = 'page';
  if (intent && focus) {
    intentSeq += 1;
    root.desktopIntent = { seq: intentSeq, pageId: focus.page_id, ...intent };
  }
}

export function setTone(choice: string): void {
  root.tone = choice;
  applyTone(choice);
  rememberTone(choice);
}
export function setFontFamily(id: string): void {
  root.fontFamily = id;
  applyFontFamily(id);
}
export function setFontSize(value: number | string): void {
  root.fontSize = applyFontSize(value);
}

export function noteActivity(): void {
  root.lastActivity = Date.now();
}

// ---- launch actions ----

export async function drainLaunchActions(): Promise<void> {
  if (!mayDrainActions(root)) return;
  await drainActions({
    take: cmd.take_desktop_actions,
    getOrCreateToday: cmd.get_or_create_today,
    createNewPage: cmd.create_new_page,
    pageForMention: cmd.get_page_for_mention,
    pinForReference: cmd.get_pin_for_reference,
    pinsOfScope: async (lineageId) => (await journal.loadPins(lineageId)) as { id: string; source_page_id: string | null }[],
    today: () => localDate(),
    open: openFocus,
    notice: showNotice,
    log: (...args) => console.warn(...args),
  });
}

// ---- lock ----

async function readLockSettings(): Promise<LockSettingsDetail> {
  const out: LockSettingsDetail = {};
  await Promise.all([
    cmd.check_encryption_status().then(
      (v) => {
        out.encrypted = v === true;
      },
      () => {},
    ),
    cmd.get_setting('lock_timeout_minutes').then(
      (v) => {
        out.timeoutMin = parseMinutes(v);
      },
      () => {},
    ),
  ]);
  return out;
}
export { readLockSettings };

function takeLockSettings(s: LockSettingsDetail): void {
  if (typeof s.encrypted === 'boolean') root.encrypted = s.encrypted;
  if (typeof s.timeoutMin === 'number') root.lockTimeout = s.timeoutMin;
}

// The one road to the lock, for the idle timeout and for "lock now" (the
// palette, the settings, the tray and ctrl+shift+l): the screen goes up at
// once, pending work is flushed (at most five seconds), then the journal is
// closed. The lock screen takes a passphrase only once `lock` has answered,
// so an unlock never races it.
export async function lockNow(flushMs = IDLE_FLUSH_MS): Promise<void> {
  root.locked = true;
  root.lockSettled = false;
  try {
    await runFlushes(flushMs);
    await cmd.lock();
  } catch {
    console.error('lock: could not close the database');
  } finally {
    root.lockSettled = true;
  }
}

// "lock now" is offered while a passphrase is set and the journal is open.
export function canLockNow(): boolean {
  return root.encrypted && !root.locked && root.onboarded === true && root.startupFailure === null;
}

export function lockNowIfOffered(): void {
  if (canLockNow()) void lockNow();
}

export function idleTick(now = Date.now()): void {
  if (shouldIdleLock(root.encrypted, root.locked, root.lockTimeout, now - root.lastActivity)) void lockNow();
}

// A successful unlock of the launch or idle lock: back to the journal, then
// the actions that waited and the holders of refused writes.
export function unlocked(): void {
  root.arrival = 'unlock';
  root.locked = false;
  noteActivity();
  if (rereadAfterUnlock) {
    rereadAfterUnlock = false;
    readTryNewShell();
    cmd.check_onboarding_complete().then(
      (v) => {
        root.onboarded = v === true;
      },
      () => {},
    );
  }
  void drainLaunchActions().finally(() => fire(EV.unlocked));
}

// The unlock of a file that could not be opened at launch: read everything
// afresh from the reopened file, skipping the launch lock once.
export function unlockedAtLaunch(): void {
  try {
    sessionStorage.setItem(JUST_UNLOCKED, '1');
  } catch {
    // without the flag the reload asks once more
  }
  location.reload();
}

export function deletedAll(): void {
  root.onboarded = false;
  root.space = 'page';
  setTone('cream');
}

function takeJustUnlocked(): boolean {
  try {
    const v = sessionStorage.getItem(JUST_UNLOCKED) === '1';
    sessionStorage.removeItem(JUST_UNLOCKED);
    return v;
  } catch {
    return false;
  }
}

// ---- mount ----

type Settled<T> = { ok: true; value: T } | { ok: false };

// A read started now and taken later: its failure is held, not thrown unheard.
async function settle<T>(read: () => Promise<T>): Promise<Settled<T>> {
  try {
    return { ok: true, value: await read() };
  } catch {
    return { ok: false };
  }
}

// Every read the first screen needs goes out at once; the answers are
// taken in mountRoot's order, each failure on its own.
function firstReads() {
  readTryNewShell();
  return {
    tone: settle(() => cmd.get_setting('canvas_tone')),
    family: settle(() => cmd.get_setting('canvas_font_family')),
    size: settle(() => cmd.get_setting('canvas_font_size')),
    scale: settle(() => cmd.get_setting('ui_scale')),
    failure: settle(() => cmd.startup_failure()),
    lock: readLockSettings(),
    onboarded: settle(() => cmd.check_onboarding_complete()),
  };
}

let sent: ReturnType<typeof firstReads> | null = null;

// Called as the script starts, before the root mounts: the reads' round
// trip then runs beside the mount instead of after it.
export function sendFirstReads(): void {
  sent ??= firstReads();
}

export async function mountRoot(): Promise<() => void> {
  const stops: (() => void)[] = [];
  // The platform.
  root.isMac = isMacPlatform(navigator.platform ?? '', navigator.userAgent);
  root.isMobilePlatform = isMobilePlatform(navigator.userAgent);
  // Whether the native shell hosts the page.
  root.shellPresent = hostWindow() !== null;
  const first = sent ?? firstReads();
  sent = null;
  // The canvas tone.
  let toneRead = false;
  const tone = await first.tone;
  if (tone.ok) {
    if (tone.value) root.tone = tone.value;
    toneRead = true;
  }
  applyTone(root.tone);
  // The canvas font: family and size.
  const family = await first.family;
  if (family.ok && family.value) root.fontFamily = family.value;
  applyFontFamily(root.fontFamily);
  const size = await first.size;
  if (size.ok) {
    try {
      root.fontSize = parseFontSize(size.value);
    } catch {
      // keeps the default
    }
  }
  applyFontSize(root.fontSize);
  // The interface scale.
  const scale = await first.scale;
  if (scale.ok) {
    try {
      const parsed = parseUiScale(scale.value);
      if (parsed !== null) applyUiScale(parsed);
    } catch {
      // keeps the default
    }
  }
  // The system's colour scheme, followed while the tone is "system".
  try {
    const mql = window.matchMedia('(prefers-color-scheme: dark)');
    const follow = () => {
      if (root.tone === 'system') applyTone('system');
    };
    mql.addEventListener('change', follow);
    stops.push(() => mql.removeEventListener('change', follow));
  } catch {
    // no colour-scheme query here
  }
  // A start-up failure, and the tone its screens take.
  const failure = await first.failure;
  root.startupFailure = failure.ok ? (failure.value ?? null) : null;
  // A journal that is not open answers the empty placeholder's settings:
  // its screens take the tone the journal last gave.
  const remembered = rememberedTone();
  if (root.startupFailure && remembered) {
    root.tone = remembered;
    applyTone(remembered);
  } else if (!root.startupFailure && toneRead) rememberTone(root.tone);
  // The lock settings: an encrypted journal opens locked.
  takeLockSettings(await first.lock);
  const justUnlocked = takeJustUnlocked();
  if (justUnlocked) root.arrival = 'unlock';
  if (root.encrypted && !justUnlocked) root.locked = true;
  settleUnreadSwitch();
  // After a pull that changed settings: the font size, the lock settings,
  // the edit-earlier switch.
  if (root.shellPresent) {
    stops.push(
      journal.subscribe((c) => {
        if (!c.settings) return;
        void cmd.get_setting('canvas_font_size').then(
          (v) => {
            const n = Number.parseInt(String(v ?? ''), 10);
            if (Number.isFinite(n) && n !== root.fontSize) setFontSize(n);
          },
          () => {},
        );
        void readLockSettings().then(takeLockSettings);
        void loadEditEarlier();
      }),
    );
  }
  // Lock settings changed elsewhere on the page.
  stops.push(
    onWindow(EV.lockSettings, (e) => {
      const d = ((e as CustomEvent).detail ?? {}) as LockSettingsDetail;
      takeLockSettings(d);
      noteActivity();
    }),
  );
  // The idle lock check.
  const idle = setInterval(() => idleTick(), IDLE_CHECK_MS);
  stops.push(() => clearInterval(idle));
  // The launcher's actions and the lock-now requests.
  if (root.shellPresent) {
    // the tray's "lock now" and the window's ctrl+shift+l
    const [actions, lockNowAsked] = await Promise.all([
      listenNative('desktop://actions', () => void drainLaunchActions()),
      listenNative(LOCK_NOW_EVENT, lockNowIfOffered),
    ]);
    stops.push(actions, lockNowAsked);
    void drainLaunchActions();
  }
  // A sync flush when the page is hidden or left.
  const flushNow = () => void cmd.sync_flush_now().catch(() => {});
  const onVisibility = () => {
    if (document.visibilityState === 'hidden') flushNow();
  };
  document.addEventListener('visibilitychange', onVisibility);
  window.addEventListener('pagehide', flushNow);
  stops.push(() => {
    document.removeEventListener('visibilitychange', onVisibility);
    window.removeEventListener('pagehide', flushNow);
  });
  // Onboarding.
  const onboarded = await first.onboarded;
  if (onboarded.ok) {
    root.onboarded = onboarded.value === true;
  } else {
    // Only an onboarded journal can have been locked: its lock screen (or
    // the phone's gate) stands until the unlock reads the answer.
    root.onboarded = root.locked && !root.startupFailure;
    if (root.onboarded) rereadAfterUnlock = true;
  }
  return () => stops.forEach((s) => s());
}

// Read once, apart from mount: the labs switch of the phone layout.
export function readTryNewShell(): void {
  cmd.get_setting('try_new_shell').then(
    (v) => {
      root.tryNewShell = v ?? null;
    },
    () => {
      tryNewShellUnread = true;
      settleUnreadSwitch();
    },
  );
}

// A failed read of the switch leaves the choice undecided, unless the
// journal is locked: then it takes the switch's default until the unlock
// reads it. The read may fail before or after the root learns it is locked.
let tryNewShellUnread = false;
function settleUnreadSwitch(): void {
  if (!tryNewShellUnread || !root.locked) return;
  tryNewShellUnread = false;
  if (root.tryNewShell === undefined) root.tryNewShell = null;
  rereadAfterUnlock = true;
}

// Activity anywhere keeps the idle lock away.
export function trackActivity(): () => void {
  const events = ['mousemove', 'keydown', 'click'] as const;
  for (const e of events) window.addEventListener(e, noteActivity, { capture: true, passive: true });
  return () => events.forEach((e) => window.removeEventListener(e, noteActivity, { capture: true }));
}
