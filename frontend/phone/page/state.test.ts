import { beforeEach, describe, expect, it, vi } from 'vitest';

const answers: Record<string, (args: unknown[]) => unknown> = {};
const calls: string[] = [];
vi.mock('../../shell/commands', () => {
  const names = [
    'get_or_create_today',
    'local_today',
    'get_page',
    'get_focuses_for_date',
    'create_new_page',
    'update_what_matters_now',
    'get_lineages',
    'get_pins',
    'get_pin_for_reference',
    'get_canonical_trail_page',
    'set_setting',
    'get_setting',
    'get_adjacent_page',
    'delete_focus',
  ];
  return Object.fromEntries(
    names.map((name) => [
      name,
      (...args: unknown[]) => {
        calls.push(name);
        try {
          return Promise.resolve(answers[name] ? answers[name]!(args) : null);
        } catch (e) {
          return Promise.reject(e);
        }
      },
    ]),
  );
});

const { PageState, ancestorNames, carriedPinIds } = await import('./state.svelte');
type PageRecord = import('./state.svelte').PageRecord;

const rec = (id: string, over: Record<string, unknown> = {}): PageRecord => ({
  id,
  yjs_state: null,
  date: '2026-03-02',
  page_number: 1,
  what_matters_now: null,
  is_open: true,
  lineage_id: null,
  content_json: '{"type":"doc","content":[]}',
  updated_at: 't',
  ...(over as Partial<PageRecord>),
});

function state() {
  const toasts: string[] = [];
  const page = new PageState({
    tab: () => 'page',
    openSheet: () => undefined,
    closeSheet: () => undefined,
    toast: (m) => toasts.push(m),
    closeAll: () => undefined,
    showPageTab: async () => undefined,
    live: () => true,
  });
  const core = {
    steps: [] as string[],
    flushPendingSave: vi.fn(async () => void core.steps.push('flush')),
    forgetPage: vi.fn((id: string) => void core.steps.push(`forget ${id}`)),
    reloadFromContent: vi.fn((): string | undefined => 'apply'),
  };
  page.core = core as never;
  return { page, core, toasts };
}

beforeEach(() => {
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
  answers.get_focuses_for_date = () => [];
});

describe('deleting the open page', () => {
  it('saves first and forgets the page only once the delete went through', async () => {
    const { page, core } = state();
    await page.open(rec('a'));
    answers.get_adjacent_page = (a) => (a[1] === 'next' ? { page: rec('b') } : null);
    answers.delete_focus = () => {
      core.steps.push('delete');
      return null;
    };
    await page.deleteOpen();
    expect(core.steps).toEqual(['flush', 'delete', 'forget a']);
    expect(calls.filter((c) => c === 'get_adjacent_page').length).toBe(2);
    expect(page.page?.id).toBe('b');
  });

  it('keeps the page, unforgotten, when the delete is refused', async () => {
    const { page, core } = state();
    await page.open(rec('a'));
    answers.get_adjacent_page = () => ({ page: rec('b') });
    answers.delete_focus = () => {
      throw 'refused';
    };
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await page.deleteOpen();
    expect(warn).toHaveBeenCalledWith('shell: could not delete that page');
    warn.mockRestore();
    expect(core.steps).toEqual(['flush']);
    expect(page.page?.id).toBe('a');
  });

  it("opens today's page when no neighbour answers", async () => {
    const { page } = state();
    await page.open(rec('a'));
    answers.get_adjacent_page = () => {
      throw 'gone';
    };
    answers.get_or_create_today = () => ({ page: rec('t', { date: '2026-03-03' }) });
    await page.deleteOpen();
    expect(page.page?.id).toBe('t');
    expect(page.todayPageId).toBe('t');
  });
});

describe('the refresh after a pull', () => {
  it('keeps a line that was typed while the refresh ran', async () => {
    const { page } = state();
    await page.open(rec('a', { what_matters_now: 'old' }));
    let release: () => void = () => undefined;
    answers.get_page = () => new Promise((r) => (release = () => r({ page: rec('a', { what_matters_now: 'from elsewhere', is_open: false }) })));
    const running = page.refreshAfterPull();
    page.wmEdits++;
    release();
    await running;
    expect(page.page?.what_matters_now).toBe('old');
    expect(page.page?.is_open).toBe(false);
  });

  it('takes the line when nothing was typed, and retries a deferred reload after the save', async () => {
    const { page, core } = state();
    await page.open(rec('a', { what_matters_now: 'old' }));
    answers.get_page = () => ({ page: rec('a', { what_matters_now: 'new', content_json: '{"type":"doc","content":[{"type":"paragraph"}]}' }) });
    core.reloadFromContent.mockReturnValueOnce('deferred');
    await page.refreshAfterPull();
    expect(core.reloadFromContent).toHaveBeenCalledTimes(2);
    expect(core.flushPendingSave).toHaveBeenCalledTimes(1);
    expect(page.page?.what_matters_now).toBe('new');
  });

  it("reads a living doc through its trail's canonical page", async () => {
    const { page, core } = state();
    answers.get_lineages = () => [{ id: 't', name: 'flow', mode: 'continuous', parent_id: null }];
    await page.open(rec('a', { lineage_id: 't' }));
    const pulled = '{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"pulled"}]}]}';
    answers.get_canonical_trail_page = () => ({ page: rec('a', { lineage_id: 't', content_json: pulled }), lines: [] });
    calls.length = 0;
    await page.refreshAfterPull();
    expect(calls).not.toContain('get_page');
    expect(core.reloadFromContent).toHaveBeenCalledWith(pulled);
    expect(page.page?.content_json).toBe(pulled);
  });

  it("opens today's page when today's open page is gone", async () => {
    const { page } = state();
    page.today = '2026-03-02';
    await page.open(rec('a'));
    answers.get_page = () => null;
    answers.get_or_create_today = () => ({ page: rec('t') });
    await page.refreshAfterPull();
    expect(page.page?.id).toBe('t');
  });
});

describe('what matters now', () => {
  it('saves the trimmed text once, only on a writable page', async () => {
    const { page } = state();
    page.today = '2026-03-02';
    answers.get_or_create_today = () => ({ page: rec('a') });
    answers.local_today = () => '2026-03-02';
    await page.startToday();
    await page.saveWhatMatters('  the plan ');
    await page.saveWhatMatters('the plan');
    expect(calls.filter((c) => c === 'update_what_matters_now').length).toBe(1);
    expect(page.page?.what_matters_now).toBe('the plan');
    await page.open(rec('old', { date: '2026-02-01' }));
    await page.saveWhatMatters('not here');
    expect(calls.filter((c) => c === 'update_what_matters_now').length).toBe(1);
  });
});

describe('the header and pins', () => {
  it('names the ancestors top-down and stops on a cycle', () => {
    const trails = [
      { id: 'a', name: 'top', parent_id: null },
      { id: 'b', name: 'mid', parent_id: 'a' },
      { id: 'c', name: 'leaf', parent_id: 'b' },
      { id: 'x', name: 'x', parent_id: 'y' },
      { id: 'y', name: 'y', parent_id: 'x' },
    ];
    expect(ancestorNames('c', trails)).toEqual(['top', 'mid']);
    expect(ancestorNames('a', trails)).toEqual([]);
    expect(ancestorNames('x', trails)).toEqual(['y']);
  });

  it('collects the pin ids blocks carry, not those of references', () => {
    const doc = {
      type: 'doc',
      content: [
        { type: 'paragraph', attrs: { pinId: 'p1' } },
        { type: 'list', content: [{ type: 'listItem', attrs: { pinId: 'p2' } }] },
        { type: 'paragraph', content: [{ type: 'pinRef', attrs: { pinId: 'ref' } }] },
      ],
    };
    expect(carriedPinIds(doc)).toEqual(['p1', 'p2']);
  });

  it('toasts where a new pin joined and counts the trail', async () => {
    const { page, toasts } = state();
    answers.get_lineages = () => [{ id: 't', name: 'reading list', mode: 'discrete', parent_id: null }];
    answers.get_pins = () => [{ id: 'n1' }];
    await page.open(rec('a', { lineage_id: 't' }));
    await page.pinMade();
    answers.get_pins = () => [{ id: 'n1' }, { id: 'n2' }, { id: 'n3' }];
    await page.pinMade();
    expect(toasts).toEqual(['the first pin on the reading list trail', 'joins 2 pins on the reading list trail']);
    expect(page.pinCount).toBe(3);
  });

  it('asks about each carried pin once and keeps the ones answered missing', async () => {
    const { page } = state();
    answers.get_pin_for_reference = (a) => (a[0] === 'gone' ? null : { id: a[0] });
    const doc = JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', attrs: { pinId: 'gone' } }, { type: 'paragraph', attrs: { pinId: 'here' } }] });
    page.lookUpPins(doc);
    page.lookUpPins(doc);
    await Promise.resolve();
    await Promise.resolve();
    expect(calls.filter((c) => c === 'get_pin_for_reference').length).toBe(2);
    expect([...page.unpinned]).toEqual(['gone']);
  });
});
