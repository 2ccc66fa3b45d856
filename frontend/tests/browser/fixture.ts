// One harness per session on a fresh data directory, one headless chromium
// per test process. A console error, page error or CSP violation fails the test
// unless the test expects that very text.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';

const HARNESS = process.env.QUORVEL_HARNESS ?? '';
const PAGE_DIR = process.env.QUORVEL_PAGE_DIR ?? '';
const HOSTS_DIR = process.env.QUORVEL_HOSTS_DIR ?? '';
const SHIM = readFileSync(new URL('../harness/shim.js', import.meta.url), 'utf8');

export interface Harness {
  base: string;
  dataDir: string;
  proc: ChildProcess;
  control(what: string, body?: unknown): Promise<unknown>;
  calls(): Promise<{ op: string; args: unknown }[]>;
  // The commands the page invoked, in order (cleared with control('clear', {})).
  commands(): Promise<{ cmd: string; args: unknown }[]>;
}

// The harness and chromium share one time zone east of UTC, as the shell
// and its web view share the user's: a date taken from UTC by mistake shows
// in the evening, and the page and the core never disagree on "today".
export const JOURNAL_TZ = 'Europe/Berlin';

// A phone as the layout sees it: a small viewport with a coarse pointer.
export const PHONE: BrowserContextOptions = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true };

export function launchChromium(args: string[] = []): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args, env: { ...process.env, TZ: JOURNAL_TZ } as Record<string, string> });
}

// One chromium per test process, shared by every session of the files it
// runs: each test still opens a context of its own (no cookies, storage or
// cache carried over), and a start costs more than most tests. It ends with
// the process.
let shared: Promise<Browser> | undefined;
export function sharedChromium(): Promise<Browser> {
  if (!shared) {
    shared = launchChromium();
    shared.then((b) => b.on('disconnected', () => (shared = undefined)), () => (shared = undefined));
  }
  return shared;
}

// `pageDir` defaults to the built page; the test hosts' folder serves hosts.
// `args` go to the harness after its folders.
export async function startHarness(dataDir: string, pageDir = PAGE_DIR, args: string[] = []): Promise<Harness> {
  if (!HARNESS || !pageDir) throw new Error('QUORVEL_HARNESS, QUORVEL_PAGE_DIR and QUORVEL_HOSTS_DIR are set by ctest');
  const env = { ...process.env, TZ: JOURNAL_TZ } as Record<string, string | undefined>;
  delete env.DBUS_SESSION_BUS_ADDRESS;  // never the user's keyring
  const proc = spawn(HARNESS, ['--data-dir', dataDir, '--page', pageDir, ...args], { stdio: ['pipe', 'pipe', 'inherit'], env });
  const port = await new Promise<number>((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout! });
    lines.on('line', (l) => {
      const m = /^port (\d+)$/.exec(l);
      if (m) resolve(Number(m[1]));
    });
    proc.on('exit', (code) => reject(new Error(`the harness ended (${code})`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const control = async (what: string, body?: unknown) => {
    const r = await fetch(`${base}/control/${what}`, { method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body) });
    return r.json();
  };
  return {
    base,
    dataDir,
    proc,
    control,
    calls: () => control('calls') as Promise<{ op: string; args: unknown }[]>,
    commands: () => control('commands') as Promise<{ cmd: string; args: unknown }[]>,
  };
}

export async function stopHarness(h: Harness | undefined): Promise<void> {
  if (!h || h.proc.exitCode !== null) return;
  const ended = new Promise((r) => h.proc.once('exit', r));
  h.proc.stdin!.end();
  await Promise.race([ended, new Promise((r) => setTimeout(r, 5000))]);
  if (h.proc.exitCode === null) h.proc.kill('SIGKILL');
}

// Sends one command to the harness as the page would.
export async function invoke(h: Harness, cmd: string, args?: unknown): Promise<unknown> {
  const r = await fetch(`${h.base}/invoke`, { method: 'POST', body: JSON.stringify({ cmd, args: args === undefined ? '' : JSON.stringify(args) }) + '\n' });
  const a = (await r.json()) as { ok: boolean; value?: unknown; error?: string };
  if (!a.ok) throw new Error(a.error);
  return a.value;
}

export interface Session {
  harness: Harness;
  browser: Browser;
  context: BrowserContext;
  page: Page;
  problems: string[];
  allow(text: string): void;
  // `path` names a test host, e.g. '/tests/hosts/smoke.html'; `context`
  // replaces the width and height (a phone: PHONE); `withContext` runs on
  // the new context before the page opens.
  open(options?: {
    width?: number;
    height?: number;
    path?: string;
    context?: BrowserContextOptions;
    browser?: Browser;
    withContext?: (context: BrowserContext) => Promise<void>;
    beforeLoad?: (page: Page) => Promise<void>;
  }): Promise<Page>;
  screen(): Promise<string | null>;
}

// Sets up one harness and browser for the file. `prepare` runs on the data
// directory before the harness starts. With `hosts` the harness serves the
// test hosts instead of the page.
export function useSession(prepare?: (dataDir: string) => void, options: { hosts?: boolean } = {}): Session {
  const s = { problems: [] as string[], allowed: [] as string[] } as unknown as Session & { allowed: string[]; root: string };
  s.allow = (text) => s.allowed.push(text);
  beforeAll(async () => {
    s.root = mkdtempSync(join(tmpdir(), 'quorvel-page-'));
    const dataDir = join(s.root, 'app.quorvel.Quorvel');
    if (prepare) prepare(dataDir);
    s.harness = await startHarness(dataDir, options.hosts ? HOSTS_DIR : PAGE_DIR);
    s.browser = await sharedChromium();
  });
  afterAll(async () => {
    await stopHarness(s.harness);
    if (s.root) rmSync(s.root, { recursive: true, force: true });
  });
  afterEach(async () => {
    const problems = s.problems.filter((p) => !s.allowed.some((a) => p.includes(a)));
    s.problems.length = 0;
    s.allowed.length = 0;
    await s.context?.close();
    expect(problems).toEqual([]);
  });
  s.open = async (options = {}) => {
    s.context = await (options.browser ?? s.browser).newContext(
      options.context ?? { viewport: { width: options.width ?? 1200, height: options.height ?? 820 } },
    );
    await s.context.addInitScript({ content: SHIM });
    if (options.withContext) await options.withContext(s.context);
    s.page = await s.context.newPage();
    s.page.on('console', (m) => {
      // The browser asks for a favicon the page does not have.
      if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) s.problems.push(`console: ${m.text()}`);
    });
    s.page.on('pageerror', (e) => s.problems.push(`page: ${e.message}`));
    if (options.beforeLoad) await options.beforeLoad(s.page);
    await s.page.goto(s.harness.base + (options.path ?? '/'));
    return s.page;
  };
  s.screen = () => s.page.evaluate(() => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen ?? null);
  return s;
}

// Waits until the root chose a screen other than "none".
export async function settled(s: Session): Promise<string> {
  await s.page.waitForFunction(() => {
    const v = document.querySelector<HTMLElement>('.app-shell')?.dataset.screen;
    return v && v !== 'none';
  });
  return (await s.screen())!;
}

// The id of the page the view shows once its body is drawn and no swap is
// under way (and, with `editor`, once its editor is up), other than `not`.
export async function shownId(p: Page, not?: string, o: { editor?: boolean; timeout?: number } = {}): Promise<string> {
  const h = await p.waitForFunction(
    ([was, editor]) => {
      const v = document.querySelector<HTMLElement>('.page-view')?.dataset.pageId;
      const body = editor ? '.page-body:not(.transitioning) .editor-core .ProseMirror' : '.page-body:not(.transitioning)';
      return v && v !== was && document.querySelector(body) ? v : null;
    },
    [not ?? null, !!o.editor] as const,
    o.timeout === undefined ? undefined : { timeout: o.timeout },
  );
  return (await h.jsonValue()) as string;
}
