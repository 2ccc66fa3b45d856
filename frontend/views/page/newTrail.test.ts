import { describe, expect, it, vi } from 'vitest';
import { makeTrailWithPage, type TrailWrites } from './newTrail';

type Write = keyof TrailWrites;

// A small store behind the five writes: what exists after the road ran is
// what the user would find in the journal.
function journal(fail: Partial<Record<Write, 'throw' | 'empty' | 'after'>> = {}) {
  const trails = new Map<string, { name: string; mode: string; parent: string | null }>();
  const pages = new Map<string, { date: string; lineage_id: string | null }>();
  const calls: Write[] = [];
  let next = 0;
  const run = async <T>(name: Write, act: () => T, empty: T): Promise<T> => {
    calls.push(name);
    if (fail[name] === 'throw') throw new Error(`${name} failed`);
    if (fail[name] === 'empty') return empty;
    const answer = act();
    // the write landed but its answer was lost
    if (fail[name] === 'after') throw new Error(`${name} answer lost`);
    return answer;
  };
  const w: TrailWrites = {
    create_lineage: (name, mode, parent) =>
      run(
        'create_lineage',
        () => {
          const id = `t${++next}`;
          trails.set(id, { name, mode, parent });
          return { id, name } as never;
        },
        null,
      ),
    create_new_page: (date) =>
      run(
        'create_new_page',
        () => {
          const id = `p${++next}`;
          pages.set(id, { date, lineage_id: null });
          return { page: { id, date, lineage_id: null }, lines: [], session_markers: [] } as never;
        },
        null,
      ),
    set_focus_lineage: (pageId, lineageId) =>
      run('set_focus_lineage', () => void (pages.get(pageId)!.lineage_id = lineageId), undefined),
    delete_lineage: (id) =>
      run(
        'delete_lineage',
        () => {
          trails.delete(id);
          for (const p of pages.values()) if (p.lineage_id === id) p.lineage_id = null;
        },
        undefined,
      ),
    delete_focus: (id) => run('delete_focus', () => void pages.delete(id), undefined),
  };
  return { w, trails, pages, calls };
}

const ask = { name: 'garden', mode: 'continuous', parentId: 'root', date: '2026-12-17' };

describe('makeTrailWithPage', () => {
  it('makes the trail, a page on the given day, and links them', async () => {
    const j = journal();
    const made = await makeTrailWithPage(j.w, ask);
    expect(made.ok).toBe(true);
    if (!made.ok) return;
    expect([...j.trails.values()]).toEqual([{ name: 'garden', mode: 'continuous', parent: 'root' }]);
    expect([...j.pages.values()]).toEqual([{ date: '2026-12-17', lineage_id: made.trail.id }]);
    expect(made.page.page.id).toBe([...j.pages.keys()][0]);
  });

  it.each([
    ['continuous', 'continuous'],
    ['discrete', 'discrete'],
    [undefined, 'discrete'],
    ['odd', 'discrete'],
  ])('asks for mode %s as a %s trail', async (mode, want) => {
    const j = journal();
    await makeTrailWithPage(j.w, { ...ask, mode });
    expect([...j.trails.values()][0]!.mode).toBe(want);
  });

  // Whatever write fails, the caller hears which, and the journal holds
  // neither the trail nor its page.
  it.each([
    ['the trail fails', { create_lineage: 'throw' }, 'create', ['create_lineage']],
    ['the trail answers nothing', { create_lineage: 'empty' }, 'create', ['create_lineage']],
    ['the page fails', { create_new_page: 'throw' }, 'open', ['create_lineage', 'create_new_page', 'delete_lineage']],
    [
      'the page answers nothing',
      { create_new_page: 'empty' },
      'open',
      ['create_lineage', 'create_new_page', 'delete_lineage'],
    ],
    [
      'the link fails',
      { set_focus_lineage: 'throw' },
      'link',
      ['create_lineage', 'create_new_page', 'set_focus_lineage', 'delete_focus', 'delete_lineage'],
    ],
    [
      "the link lands but its answer doesn't",
      { set_focus_lineage: 'after' },
      'link',
      ['create_lineage', 'create_new_page', 'set_focus_lineage', 'delete_focus', 'delete_lineage'],
    ],
  ] as const)('%s: nothing half-made is left', async (_, fail, step, calls) => {
    const j = journal(fail);
    const made = await makeTrailWithPage(j.w, ask);
    expect(made).toMatchObject({ ok: false, step });
    expect(j.trails.size).toBe(0);
    expect(j.pages.size).toBe(0);
    expect(j.calls).toEqual(calls);
  });

  it('reports the write that failed, not an undo that failed after it', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const j = journal({ set_focus_lineage: 'throw', delete_focus: 'throw' });
    const made = await makeTrailWithPage(j.w, ask);
    expect(made).toMatchObject({ ok: false, step: 'link' });
    if (made.ok) return;
    expect(String(made.error)).toContain('set_focus_lineage failed');
    // the trail still goes even though the page could not
    expect(j.trails.size).toBe(0);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});
