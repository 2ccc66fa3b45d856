import { describe, expect, it, vi } from 'vitest';
import {
  drainActions,
  localDate,
  normaliseAction,
  NOTICE_PAGE_MISSING,
  NOTICE_PIN_MISSING,
  NOTICE_PIN_PAGE_GONE,
  type ActionDeps,
} from './actions';
import type { Action } from './commands';

describe('normalising launch actions', () => {
  it.each<[Action, unknown]>([
    [{ kind: 'today' }, { do: 'today' }],
    [{ kind: 'new-page' }, { do: 'new' }],
    [{ kind: 'page', value: 'p1' }, { do: 'page', id: 'p1' }],
    [{ kind: 'page', value: '' }, { do: 'ignore', reason: 'a page link with no id' }],
    [{ kind: 'page' }, { do: 'ignore', reason: 'a page link with no id' }],
    [{ kind: 'page', value: 42 }, { do: 'ignore', reason: 'a page link with no id' }],
    [{ kind: 'pin', value: 'x' }, { do: 'pin', id: 'x' }],
    [{ kind: 'pin', value: '' }, { do: 'ignore', reason: 'a pin link with no id' }],
    [{ kind: 'capture', value: '  hello ' }, { do: 'capture', text: '  hello ' }],
    [{ kind: 'capture', value: ' \t\n ' }, { do: 'ignore', reason: 'nothing to capture' }],
    [{ kind: 'capture', value: ['a'] }, { do: 'ignore', reason: 'nothing to capture' }],
    [{ kind: 'file', value: '/tmp/a.png' }, { do: 'attach', path: '/tmp/a.png' }],
    [{ kind: 'file', value: '' }, { do: 'ignore', reason: 'a file with no path' }],
    [{ kind: 'toggle' }, { do: 'ignore', reason: "the window's own" }],
    [{ kind: 'show' }, { do: 'ignore', reason: "the window's own" }],
    [{ kind: 'hidden' }, { do: 'ignore', reason: "the window's own" }],
    [{ kind: 'unknown', value: 'quorvel://x' }, { do: 'ignore', reason: 'not understood: quorvel://x' }],
    [{ kind: 'unknown', value: { a: 1 } }, { do: 'ignore', reason: 'not understood: ' }],
    [{ kind: 'launch-rockets' }, { do: 'ignore', reason: 'no such action: launch-rockets' }],
    [{ kind: 7 }, { do: 'ignore', reason: 'no such action: 7' }],
  ])('%j', (action, want) => {
    expect(normaliseAction(action)).toEqual(want);
  });
});

const today = { page: { id: 't1', date: '2026-12-15', page_number: 2 }, lines: [], session_markers: [] };

function deps(queue: Action[], over: Partial<ActionDeps> = {}) {
  const opened: unknown[] = [];
  const notices: string[] = [];
  const logs: unknown[][] = [];
  const d: ActionDeps = {
    take: vi.fn(async () => queue.splice(0)),
    getOrCreateToday: vi.fn(async () => today as never),
    createNewPage: vi.fn(async (date: string) => ({ page: { id: 'n1', date, page_number: 3 } }) as never),
    pageForMention: vi.fn(async (id: string) =>
      id === 'known' ? ({ page_id: 'known', date: '2026-01-02', page_number: 1 } as never) : null,
    ),
    pinForReference: vi.fn(async (id: string) =>
      id === 'pin-ok' || id === 'pin-orphan' || id === 'pin-gone'
        ? ({ id, lineage_id: null, title: null, content: null, updated_at: '', scope_label: 'global' } as never)
        : null,
    ),
    pinsOfScope: vi.fn(async () => [
      { id: 'pin-ok', source_page_id: 'known' },
      { id: 'pin-orphan', source_page_id: null },
      { id: 'pin-gone', source_page_id: 'deleted-page' },
    ]),
    today: () => '2026-12-15',
    open: (focus, intent) => opened.push(intent ? { focus, intent } : { focus }),
    notice: (t) => notices.push(t),
    log: (...a) => logs.push(a),
    ...over,
  };
  return { d, opened, notices, logs };
}

describe('performing launch actions', () => {
  it('opens today, a new page on the local date and a known page', async () => {
    const { d, opened } = deps([{ kind: 'today' }, { kind: 'new-page' }, { kind: 'page', value: 'known' }]);
    await drainActions(d);
    expect(d.createNewPage).toHaveBeenCalledWith('2026-12-15');
    expect(opened).toEqual([
      { focus: { page_id: 't1', date: '2026-12-15', page_number: 2 } },
      { focus: { page_id: 'n1', date: '2026-12-15', page_number: 3 } },
      { focus: { page_id: 'known', date: '2026-01-02', page_number: 1 } },
    ]);
  });

  it('tells what is not on this device and opens nothing', async () => {
    const { d, opened, notices } = deps([
      { kind: 'page', value: 'nope' },
      { kind: 'pin', value: 'nope' },
      { kind: 'pin', value: 'pin-orphan' },
      { kind: 'pin', value: 'pin-gone' },
    ]);
    await drainActions(d);
    expect(opened).toEqual([]);
    expect(notices).toEqual([NOTICE_PAGE_MISSING, NOTICE_PIN_MISSING, NOTICE_PIN_PAGE_GONE, NOTICE_PIN_PAGE_GONE]);
  });

  it('opens a pin on its source page with the reveal intent', async () => {
    const { d, opened } = deps([{ kind: 'pin', value: 'pin-ok' }]);
    await drainActions(d);
    expect(opened).toEqual([{ focus: { page_id: 'known', date: '2026-01-02', page_number: 1 }, intent: { revealPin: 'pin-ok' } }]);
  });

  it('captures untrimmed text and attaches files on today', async () => {
    const { d, opened } = deps([{ kind: 'capture', value: ' note ' }, { kind: 'file', value: '/a b.pdf' }]);
    await drainActions(d);
    expect(opened.map((o) => (o as { intent: unknown }).intent)).toEqual([{ capture: ' note ' }, { attach: '/a b.pdf' }]);
  });

  it('logs a failing action and goes on with the next', async () => {
    const { d, opened, logs } = deps([{ kind: 'today' }, { kind: 'page', value: 'known' }], {
      getOrCreateToday: vi.fn(async () => Promise.reject('disk full')),
    });
    await drainActions(d);
    expect(logs[0]).toEqual(['desktop action failed:', { kind: 'today' }, 'disk full']);
    expect(opened).toHaveLength(1);
  });

  it('logs ignored actions with their reason', async () => {
    const { d, logs } = deps([{ kind: 'toggle' }]);
    await drainActions(d);
    expect(logs).toEqual([['desktop action ignored:', "the window's own"]]);
  });

  it('drops a failing drain silently', async () => {
    const { d, opened, logs } = deps([], { take: vi.fn(async () => Promise.reject('gone')) });
    await drainActions(d);
    expect(opened).toEqual([]);
    expect(logs).toEqual([]);
  });

  it('formats the local date from the page clock', () => {
    expect(localDate(new Date(2026, 0, 5, 23, 59))).toBe('2026-01-05');
  });
});
