import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const answers: Record<string, (args: unknown) => Promise<unknown>> = {};
const calls: string[] = [];
vi.mock('../../shell/commands', () => {
  const cmd = (name: string) => (...args: unknown[]) => {
    calls.push(`${name} ${JSON.stringify(args)}`);
    return answers[name]?.(args) ?? Promise.resolve([]);
  };
  return {
    get_thread: cmd('get_thread'),
    get_lineages: cmd('get_lineages'),
    get_pins: cmd('get_pins'),
    get_trail_page_counts: cmd('get_trail_page_counts'),
    get_trail_pin_counts: cmd('get_trail_pin_counts'),
    search_pages: cmd('search_pages'),
    get_focuses_for_date: cmd('get_focuses_for_date'),
  };
});

const { MemoryState } = await import('./state.svelte');

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
});
afterEach(() => vi.useRealTimers());

describe('memory search and the chosen day', () => {
  it('searches the trimmed text once the typing pauses, and a blank text clears at once', async () => {
    const m = new MemoryState();
    answers.search_pages = async () => [{ id: 'old', date: '2020-01-01', page_number: 1 }];
    m.setQuery('ra');
    m.setQuery(' rain ');
    await vi.advanceTimersByTimeAsync(199);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(['search_pages ["rain"]']);
    expect([...(m.matching ?? [])]).toEqual(['old']);
    m.setQuery('  ');
    expect([m.matching, m.results]).toEqual([null, []]);
  });

  it('drops an answer for text the user has since changed', async () => {
    const m = new MemoryState();
    let release: (v: unknown) => void = () => undefined;
    answers.search_pages = () => new Promise((r) => (release = r));
    m.setQuery('rain');
    await vi.advanceTimersByTimeAsync(200);
    m.setQuery('');
    release([{ id: 'late', date: '2020-01-01', page_number: 1 }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(m.matching).toBeNull();
  });

  it("keeps a day's pages only while that day is chosen", async () => {
    const m = new MemoryState();
    const releases: ((v: unknown) => void)[] = [];
    answers.get_focuses_for_date = () => new Promise((r) => releases.push(r));
    m.chooseDay('2024-05-01');
    m.chooseDay('2024-05-02');
    releases[0]!([{ id: 'p', date: '2024-05-01', page_number: 1 }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(m.dayPages).toEqual([]);
  });

  it('loads the pool with the sort, then every pin once, and a changed sort reloads', async () => {
    const m = new MemoryState();
    answers.get_lineages = async () => [{ id: 'a', name: 'a' }];
    answers.get_pins = async (args) => ((args as unknown[])[0] === null ? [{ id: 'g' }] : [{ id: 'x' }, { id: 'g' }]);
    await m.load();
    expect(m.pins.map((p) => p.id)).toEqual(['g', 'x']);
    calls.length = 0;
    m.setFilters({ ...m.filters, sort: 'updated_at' });
    await vi.advanceTimersByTimeAsync(0);
    expect(calls[0]).toBe('get_thread [100,0,"updated_at"]');
  });
});
