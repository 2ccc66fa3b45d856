import { describe, expect, it } from 'vitest';
import type { NodeJSON } from '../../editor/schema/json';
import type { Pin } from './model';
import { noteEdit, renameEdit, writePin, type WriteDeps } from './writePath';

const pin = (over: Partial<Pin> = {}): Pin => ({
  id: 'p1',
  lineage_id: null,
  source_page_id: 'page',
  object_type: 'note',
  title: null,
  content: 'old',
  status: 'open',
  position: 1,
  auto_insert: false,
  created_at: '',
  updated_at: '',
  ...over,
});
const host = (attrs: Record<string, unknown> = {}) => ({ type: 'paragraph', attrs: { pinId: 'p1', ...attrs }, content: [{ type: 'text', text: 'old' }] });
const stored = JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'intro' }] }, host()] });

function fake(over: Partial<WriteDeps> & { page?: string } = {}) {
  const log: string[] = [];
  const saved: { page?: NodeJSON; record?: { content: string; title: string | null } } = {};
  const order: string[] = [];
  const deps: WriteDeps = {
    editorDoc: null,
    samePageSave: () => false,
    beforePageWrite: (id) => void order.push(`flush ${id}`),
    loadPage: async () => over.page ?? stored,
    savePage: async (_id, json) => {
      order.push('save');
      saved.page = JSON.parse(json);
    },
    pageWritten: (id) => void order.push(`reload ${id}`),
    saveRecord: async (_id, content, title) => {
      saved.record = { content, title };
    },
    log: (m) => void log.push(m),
    ...over,
  };
  return { deps, log, saved, order };
}

describe('pin write path', () => {
  it('the open editor takes the edit when it hosts the pin', async () => {
    const taken: NodeJSON[] = [];
    const f = fake({ editorDoc: { type: 'doc', content: [host()] }, samePageSave: (_id, n) => (taken.push(n), true) });
    expect(await writePin(pin(), renameEdit(pin(), 'T'), f.deps)).toBe('editor');
    expect(taken[0]!.attrs!.blockTitle).toBe('T');
    expect(f.order).toEqual([]);
  });

  it('an editor that refuses hands over to the stored page: flushed first, then reloaded', async () => {
    const f = fake({ editorDoc: { type: 'doc', content: [host()] } });
    expect(await writePin(pin(), renameEdit(pin(), 'T'), f.deps)).toBe('page');
    expect(f.log).toEqual(['pin edit: the open editor did not take it; writing the stored page']);
    expect(f.order).toEqual(['flush page', 'save', 'reload page']);
    expect(f.saved.page!.content![1]!.attrs).toMatchObject({ pinId: 'p1', blockTitle: 'T' });
    expect(f.saved.page!.content![0]!.content![0]!.text).toBe('intro');
  });

  it('a page that no longer hosts the pin, or fails to save, leaves the edit to the record', async () => {
    const gone = fake({ page: '' });
    expect(await writePin(pin(), renameEdit(pin(), 'T'), gone.deps)).toBe('row');
    expect(gone.saved.record).toEqual({ content: 'old', title: 'T' });
    const failing = fake({ savePage: () => Promise.reject('disk full') });
    expect(await writePin(pin(), renameEdit(pin(), 'T'), failing.deps)).toBe('row');
    expect(failing.log).toEqual(['pin edit: writing to page failed:']);
  });

  it('answers nothing when every target fails', async () => {
    const f = fake({ page: '', saveRecord: () => Promise.reject('locked') });
    expect(await writePin(pin(), renameEdit(pin(), 'T'), f.deps)).toBeNull();
  });

  it('a note edit skips the open editor and writes lines as hard breaks into the hosting paragraph', async () => {
    const f = fake({ editorDoc: { type: 'doc', content: [host()] }, samePageSave: () => true });
    expect(await writePin(pin(), noteEdit(pin(), 'one\ntwo', null), f.deps)).toBe('page');
    expect(f.saved.page!.content![1]!.content).toEqual([{ type: 'text', text: 'one' }, { type: 'hardBreak' }, { type: 'text', text: 'two' }]);
  });

  it('a note edit of a host that is not a paragraph or heading fails on the page', async () => {
    const page = JSON.stringify({ type: 'doc', content: [{ type: 'table', attrs: { pinId: 'p1' } }] });
    const f = fake({ page });
    expect(await writePin(pin(), noteEdit(pin(), 'new', null), f.deps)).toBe('row');
    expect(f.saved.page).toBeUndefined();
    expect(f.saved.record).toEqual({ content: 'new', title: null });
  });
});
