import { describe, expect, it, vi } from 'vitest';
import type { NodeJSON } from '../../editor/schema/json';
import type { WriteDeps } from '../../views/pins/writePath';
import {
  canPutOnPage,
  contentForm,
  NOTICE_EDIT,
  pinLabel,
  pinProvenance,
  pinRows,
  savePinEdit,
  titleFieldValue,
  toggleCarry,
  trailValue,
  type Pin,
  type SaveDeps,
} from './rules';

const para = (text: string, pinId?: string): NodeJSON => ({
  type: 'paragraph',
  ...(pinId ? { attrs: { pinId } } : {}),
  content: [{ type: 'text', text }],
});
const pin = (over: Partial<Pin> = {}): Pin => ({
  id: 'p1',
  lineage_id: 'work',
  source_page_id: 'page1',
  object_type: 'note',
  title: null,
  content: 'first line\nsecond',
  status: 'open',
  position: 0,
  auto_insert: false,
  created_at: '2026-03-28T09:00:00Z',
  updated_at: '2026-03-28T09:00:00Z',
  ...over,
});
const today = '2026-03-31';

describe('pin label and title field', () => {
  const long = 'x'.repeat(70);
  it.each<[string, Partial<Pin>, string, string]>([
    ['a real title', { title: ' groceries ' }, 'groceries', 'groceries'],
    ['a title repeating the first line', { title: 'first line' }, 'first line', ''],
    ['a cut title that begins the line', { content: long, title: 'x'.repeat(10) + '…' }, 'x'.repeat(10) + '…', ''],
    ['a JSON-looking title', { title: '{"type":"doc"}' }, 'first line', ''],
    ['no title: the first line, cut to 60', { content: long }, 'x'.repeat(60) + '…', ''],
    ['nothing readable: the kind', { object_type: 'artifact', content: '{"type":"table"}' }, 'table', ''],
  ])('%s', (_, over, label, field) => {
    const p = pin(over);
    expect(pinLabel(p)).toBe(label);
    expect(titleFieldValue(p)).toBe(field);
  });
});

describe('content forms', () => {
  it.each<[string, Partial<Pin>, unknown]>([
    ['a plain note is text', {}, { kind: 'text', text: 'first line\nsecond' }],
    ['plain text of another kind becomes paragraphs', { object_type: 'artifact', content: 'a\n\nb' }, {
      kind: 'doc',
      doc: { type: 'doc', content: [para('a'), { type: 'paragraph' }, para('b')] },
    }],
    ['a single node becomes a document', { content: JSON.stringify(para('hi')) }, { kind: 'doc', doc: { type: 'doc', content: [para('hi')] } }],
    ['an array of nodes', { object_type: 'list', content: JSON.stringify([para('a')]) }, { kind: 'doc', doc: { type: 'doc', content: [para('a')] } }],
    ['JSON that does not parse', { content: '{"type": "para' }, { kind: 'none' }],
    ['blank content', { object_type: 'artifact', content: '  ' }, { kind: 'none' }],
  ])('%s', (_, over, want) => {
    expect(contentForm(pin(over))).toEqual(want);
  });
});

describe('provenance, rows and where a pin can go', () => {
  it.each<[string, Partial<Pin>, string | null, string]>([
    ['kept and edited', { updated_at: '2026-03-30T08:00:00Z', diverged: true }, 'work', 'from work · kept saturday · edited yesterday · changed elsewhere'],
    ['without a trail', {}, null, 'from not on a trail · kept saturday'],
    ['orphaned', { status: 'orphaned', updated_at: '2026-03-31T08:00:00Z' }, 'work', 'source removed · cached on today · kept saturday'],
  ])('%s', (_, over, name, line) => {
    expect(pinProvenance(pin(over), name, today)).toBe(line);
  });

  it.each<[string, Partial<Pin>, string[]]>([
    ['an open pin on a trail', {}, ['open the page it came from', 'trail', 'carry forward', 'close', 'unpin']],
    ['a carried, closed pin', { auto_insert: 1, status: 'closed' }, ['open the page it came from', 'trail', 'stop carrying forward', 'reopen', 'unpin']],
    ['orphaned', { status: 'orphaned' }, ['trail', 'close', 'unpin']],
    ['no trail, no source', { lineage_id: null, source_page_id: null }, ['trail', 'close', 'unpin']],
  ])('rows of %s', (_, over, labels) => {
    expect(pinRows(pin(over)).map((r) => r.label)).toEqual(labels);
  });

  it.each([
    [{ pageOpen: true, writable: true, pageTrail: 'work' }, 'work', true],
    [{ pageOpen: true, writable: false, pageTrail: 'work' }, 'work', false],
    [{ pageOpen: true, writable: true, pageTrail: 'life' }, 'work', false],
    [{ pageOpen: false, writable: true, pageTrail: null }, null, false],
  ])('put on page %j for %s', (page, trail, want) => {
    expect(canPutOnPage(page, trail)).toBe(want);
  });

  it('trail value collapses and cuts the name', () => {
    expect(trailValue({ lineage_id: null }, 'x')).toBe('no trail');
    expect(trailValue({ lineage_id: 'w' }, null)).toBe('');
    expect(trailValue({ lineage_id: 'w' }, ` a  ${'b'.repeat(40)}`)).toBe(`a ${'b'.repeat(34)}…`);
  });
});

describe('saving the pending edit', () => {
  interface Fakes {
    editorDoc?: unknown;
    page?: string;
    pageFails?: boolean;
    recordFails?: boolean;
    hostTitle?: boolean;
  }
  function deps(f: Fakes) {
    const calls: string[] = [];
    const applied: Pin[] = [];
    const toasts: string[] = [];
    const write: WriteDeps = {
      editorDoc: f.editorDoc ?? null,
      samePageSave: (id, node) => (calls.push(`editor ${id} ${JSON.stringify(node)}`), true),
      beforePageWrite: () => undefined,
      loadPage: async () => {
        if (f.pageFails) throw new Error('no page');
        return f.page ?? '';
      },
      savePage: async (id, json) => void calls.push(`page ${id} ${json}`),
      pageWritten: () => undefined,
      saveRecord: async (id, content, title) => {
        calls.push(`record ${id} ${content} ${title}`);
        if (f.recordFails) throw new Error('refused');
      },
      log: () => undefined,
    };
    const d: SaveDeps = {
      write,
      setHostTitle: vi.fn(async (_p: Pin, title: string | null) => (calls.push(`host title ${title}`), f.hostTitle ?? true)),
      apply: (p) => void applied.push(p),
      toast: (m) => void toasts.push(m),
      log: () => undefined,
    };
    return { d, calls, applied, toasts };
  }

  it('does nothing when neither title nor content changed', async () => {
    const { d, calls, applied } = deps({});
    expect(await savePinEdit(pin({ title: 'same' }), { title: ' same ', contentChanged: false }, d)).toBe('nothing');
    expect([calls, applied]).toEqual([[], []]);
  });

  it('writes text into the open editor and the title to the record', async () => {
    const editorDoc = { type: 'doc', content: [para('first line', 'p1')] };
    const { d, calls, applied } = deps({ editorDoc });
    expect(await savePinEdit(pin(), { title: 'named', text: 'one\ntwo', contentChanged: true }, d)).toBe('saved');
    expect(calls).toEqual([
      'editor p1 {"type":"paragraph","attrs":{"pinId":"p1"},"content":[{"type":"text","text":"one"},{"type":"hardBreak"},{"type":"text","text":"two"}]}',
      'record p1 one\ntwo named',
    ]);
    expect(applied.map((p) => [p.title, p.content])).toEqual([['named', 'one\ntwo']]);
  });

  it('gives each edited node the pin id on the stored page, and a node pin its title on the host', async () => {
    const list = { type: 'list', attrs: { pinId: 'p1' }, content: [] };
    const page = JSON.stringify({ type: 'doc', content: [para('other'), list] });
    const { d, calls } = deps({ page });
    const doc = { type: 'doc', content: [{ type: 'list', content: [] }] };
    const p = pin({ object_type: 'list', content: JSON.stringify(list) });
    expect(await savePinEdit(p, { title: 'todo', doc, contentChanged: true }, d)).toBe('saved');
    expect(calls[0]).toBe(
      `page page1 ${JSON.stringify({ type: 'doc', content: [para('other'), { type: 'list', content: [], attrs: { pinId: 'p1' } }] })}`,
    );
    expect(calls[1]).toBe('host title todo');
  });

  it.each<[string, Fakes, Partial<Pin>, string]>([
    ['a title-only change of a row pin goes to the record', {}, {}, 'saved'],
    ['a title-only change the record refuses rolls back', { recordFails: true }, {}, 'rolled-back'],
    ['a title-only change the host refuses rolls back', { hostTitle: false }, { content: JSON.stringify({ type: 'codeBlock' }) }, 'rolled-back'],
  ])('%s', async (_, fakes, over, outcome) => {
    const { d, toasts } = deps(fakes);
    expect(await savePinEdit(pin(over), { title: 'new', contentChanged: false }, d)).toBe(outcome);
    expect(toasts).toEqual(outcome === 'rolled-back' ? [NOTICE_EDIT] : []);
  });

  it('rolls every list back with the toast when no target takes the edit', async () => {
    const { d, applied, toasts } = deps({ pageFails: true, recordFails: true });
    const p = pin({ title: 'old' });
    expect(await savePinEdit(p, { title: 'old', text: 'lost?', contentChanged: true }, d)).toBe('rolled-back');
    expect(applied.map((x) => x.content)).toEqual(['lost?', p.content]);
    expect(applied[1]).toEqual(p);
    expect(toasts).toEqual([NOTICE_EDIT]);
  });
});

describe('carrying forward', () => {
  it.each<[string, () => Promise<unknown>, boolean[], boolean]>([
    ['stored', async () => undefined, [true], true],
    // a refused change must not leave the pin shown as carried
    ['refused', async () => Promise.reject(new Error('busy')), [true, false], false],
  ])('%s', async (_, store, flags, ok) => {
    const seen: boolean[] = [];
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await toggleCarry(pin(), (p) => void seen.push(p.auto_insert === true), store)).toBe(ok);
    expect(seen).toEqual(flags);
  });
});
