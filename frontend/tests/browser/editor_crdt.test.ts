// The page's CRDT states and updates folded by the native fold, read back
// with npm yjs; and one stored document opening with the same derived block
// ids from two data directories.
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import * as Y from 'yjs';
import { yXmlFragmentToProsemirrorJSON } from '@tiptap/y-tiptap';
import { invoke, startHarness, stopHarness, useSession, type Session } from './fixture';

const FOLD = process.env.QUORVEL_YJS_FOLD_CLI ?? '';
const HOSTS_DIR = process.env.QUORVEL_HOSTS_DIR ?? '';
const HOST = '/tests/hosts/crdt.html';
const FIELD = 'richdoc';

const b64 = (u: Uint8Array | readonly number[]) => Buffer.from(Uint8Array.from(u)).toString('base64');
const unb64 = (s: string) => new Uint8Array(Buffer.from(s, 'base64'));

// Folds each chain of updates onto no state with the native fold; answers
// each chain's last state, failing on any refused step.
function fold(chains: Uint8Array[][]): Uint8Array[] {
  const parts: Buffer[] = [];
  const u32 = (n: number) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(n);
    parts.push(b);
  };
  u32(chains.length);
  for (const c of chains) {
    u32(c.length);
    for (const u of c) {
      u32(u.length);
      parts.push(Buffer.from(u));
    }
  }
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-fold-'));
  try {
    writeFileSync(join(dir, 'in'), Buffer.concat(parts));
    const r = spawnSync(FOLD, [join(dir, 'in'), join(dir, 'out')]);
    expect(r.status, String(r.stderr)).toBe(0);
    const out = readFileSync(join(dir, 'out'));
    let pos = 0;
    return chains.map((c) => {
      let last = new Uint8Array();
      for (let i = 0; i < c.length; i++) {
        const ok = out[pos];
        const n = out.readUInt32LE(pos + 1);
        const body = out.subarray(pos + 5, pos + 5 + n);
        pos += 5 + n;
        expect(ok, `step ${i}: ${body.toString()}`).toBe(1);
        last = new Uint8Array(body);
      }
      return last;
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// npm yjs applying the same updates in order.
function yjsApply(updates: readonly Uint8Array[]): Y.Doc {
  const d = new Y.Doc();
  for (const u of updates) Y.applyUpdateV2(d, u);
  return d;
}

// What a peer reads from a state: the document, its state vector and deletions.
function seen(state: Uint8Array | Y.Doc): { xml: string; snap: string; json: unknown } {
  const d = state instanceof Y.Doc ? state : yjsApply([state]);
  const out = {
    xml: d.getXmlFragment(FIELD).toString(),
    snap: Buffer.from(Y.encodeSnapshotV2(Y.snapshot(d))).toString('hex'),
    json: yXmlFragmentToProsemirrorJSON(d.getXmlFragment(FIELD)),
  };
  d.destroy();
  return out;
}

// The CRDT keeps no attribute at its default of null; the schema fills it back.
function withoutNulls(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(withoutNulls);
  if (!v || typeof v !== 'object') return v;
  return Object.fromEntries(Object.entries(v).filter(([, x]) => x !== null).map(([k, x]) => [k, withoutNulls(x)]));
}

const texts = (json: any): string[] => (json.content ?? []).map((n: any) => (n.content ?? []).map((t: any) => t.text ?? '').join(''));

const para = (text: string) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const doc = (...t: string[]) => JSON.stringify({ type: 'doc', content: t.map(para) });

async function openHost(s: Session): Promise<Page> {
  const page = await s.open({ path: HOST });
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  return page;
}
const host = (page: Page, fn: string, ...args: unknown[]): Promise<any> =>
  page.evaluate(([f, a]) => (window as any).__crdt[f as string](...(a as unknown[])), [fn, args] as const);

async function stored(s: Session, pageId: string): Promise<{ content_json: string; yjs_state?: number[] | null }> {
  const r = (await invoke(s.harness, 'get_page', { date: null, pageNumber: null, pageId })) as { page: { content_json: string; yjs_state?: number[] | null } };
  return r.page;
}

async function savesSent(s: Session): Promise<number> {
  return (await s.harness.commands()).filter((c) => c.cmd === 'save_page_content').length;
}

describe.skipIf(!FOLD)('editor CRDT through the native fold', () => {
  const s = useSession(undefined, { hosts: true });
  let day = 10;

  // A continuous trail's page holding `text`, edited once by an editor with
  // the CRDT on and trail mode off, so the store holds its state.
  async function pageWithState(page: Page, ...text: string[]): Promise<{ id: string; trail: string; content: string; state: Uint8Array }> {
    const t = (await invoke(s.harness, 'create_lineage', { name: `t${day}`, mode: 'continuous', parentId: null })) as { id: string };
    const p = (await invoke(s.harness, 'create_new_page', { date: `2026-05-${day++}` })) as { page: { id: string } };
    const id = p.page.id;
    await invoke(s.harness, 'set_focus_lineage', { pageId: id, lineageId: t.id });
    await host(page, 'setYjs', true);
    await host(page, 'mount', 'a', { pageId: id, initialContent: doc(...text), trailMode: 'continuous' });
    await host(page, 'typeInBlock', 'a', 0, '!');
    await host(page, 'flush', 'a');
    await host(page, 'destroy', 'a');
    const st = await stored(s, id);
    expect(st.yjs_state?.length).toBeGreaterThan(0);
    return { id, trail: t.id, content: st.content_json, state: Uint8Array.from(st.yjs_state!) };
  }

  it('a natively folded stored state loads as exactly the stored document and saves nothing unasked', async () => {
    const page = await openHost(s);
    const { id, content, state } = await pageWithState(page, 'one', 'two');
    const [folded] = fold([[state]]);
    expect(seen(folded!).xml).toBe(seen(state).xml);
    await s.harness.control('clear', {});
    await host(page, 'mount', 'a', { pageId: id, initialContent: content, state: b64(folded!), trailMode: 'continuous' });
    expect(await host(page, 'json', 'a')).toEqual(JSON.parse(content));
    expect(withoutNulls(seen(folded!).json)).toEqual(withoutNulls(JSON.parse(content)));
    await page.waitForTimeout(1500);
    expect(await savesSent(s)).toBe(0);
    expect(await host(page, 'edits', 'a')).toBe(0);
  });

  it('two editors typing apart: full states and single updates fold natively as yjs applies them, each edit once', async () => {
    const page = await openHost(s);
    const { id, content, state } = await pageWithState(page, 'left', 'right');
    const [base] = fold([[state]]);
    for (const name of ['a', 'b']) await host(page, 'mount', name, { pageId: id, initialContent: content, state: b64(base!), trailMode: 'continuous' });
    await host(page, 'typeInBlock', 'a', 0, ' A');
    await host(page, 'typeInBlock', 'b', 1, ' B');
    await host(page, 'typeInBlock', 'a', 0, 'a');
    const full = [unb64(await host(page, 'state', 'a')), unb64(await host(page, 'state', 'b'))];
    const single = [base!, ...((await host(page, 'updates', 'a')) as string[]).map(unb64), ...((await host(page, 'updates', 'b')) as string[]).map(unb64)];
    expect(single.length).toBeGreaterThan(3);
    const chains: Uint8Array[][] = [[base!, ...full], single];
    const folded = fold(chains);
    for (const [i, steps] of chains.entries()) {
      const ours = folded[i]!;
      const want = seen(yjsApply(steps));
      const got = seen(ours);
      expect(got.xml).toBe(want.xml);
      expect(got.snap).toBe(want.snap);
      expect(texts(got.json)).toEqual(['left! Aa', 'right B']);
    }
  });

  it('a state older than the document opens as the document; its next state folded onto the old reads the same, nothing twice', async () => {
    const page = await openHost(s);
    const { id, trail, state: old } = await pageWithState(page, 'old');
    // A trail save rewrites the document and keeps the old state.
    await invoke(s.harness, 'save_trail_content', { lineageId: trail, pageId: id, contentJson: doc('newer text', 'second') });
    const content = (await stored(s, id)).content_json;
    await host(page, 'mount', 'a', { pageId: id, initialContent: content, state: b64(old), trailMode: 'continuous' });
    expect(texts(await host(page, 'json', 'a'))).toEqual(['newer text', 'second']);
    await host(page, 'typeInBlock', 'a', 1, '!');
    await host(page, 'flush', 'a');
    const next = Uint8Array.from((await stored(s, id)).yjs_state!);
    const [ours] = fold([[old, next]]);
    const got = seen(ours!);
    expect(got.xml).toBe(seen(yjsApply([old, next])).xml);
    expect(texts(got.json)).toEqual(['newer text', 'second!']);
    expect(texts(await host(page, 'json', 'a'))).toEqual(['newer text', 'second!']);
  });
});

describe('derived block ids across data directories', () => {
  const s = useSession(undefined, { hosts: true });

  it('one stored document opens with the same derived ids from a copy of its data directory', async () => {
    const p = (await invoke(s.harness, 'create_new_page', { date: '2026-06-01' })) as { page: { id: string } };
    const id = p.page.id;
    // Stored without ids, as an older version or a peer may have written it.
    const content = JSON.stringify({
      type: 'doc',
      content: [para('a'), { type: 'blockquote', content: [para('b'), para('c')] }, { type: 'list', content: [{ type: 'listItem', content: [para('d')] }] }],
    });
    await invoke(s.harness, 'save_page_content', { pageId: id, contentJson: content });
    const ids = async (): Promise<string[]> => {
      const page = await openHost(s);
      await host(page, 'setYjs', false);
      await host(page, 'mount', 'a', { pageId: id, initialContent: (await stored(s, id)).content_json });
      const out: string[] = [];
      const stack = [await host(page, 'json', 'a')];
      while (stack.length) {
        const n = stack.shift();
        if (n.attrs && 'blockId' in n.attrs) out.push(n.attrs.blockId);
        stack.push(...(n.content ?? []));
      }
      await s.context.close();
      return out;
    };
    const first = await ids();
    expect(first.length).toBeGreaterThan(4);
    expect(new Set(first).size).toBe(first.length);
    for (const b of first) expect(b).toMatch(/^d[0-9a-z]+$/);
    const dirA = s.harness.dataDir;
    await stopHarness(s.harness);
    const root = mkdtempSync(join(tmpdir(), 'quorvel-copy-'));
    const dirB = join(root, 'app.quorvel.Quorvel');
    cpSync(dirA, dirB, { recursive: true });
    expect(existsSync(dirB)).toBe(true);
    try {
      s.harness = await startHarness(dirB, HOSTS_DIR);
      expect(await ids()).toEqual(first);
    } finally {
      await stopHarness(s.harness);
      rmSync(root, { recursive: true, force: true });
    }
  });
});
