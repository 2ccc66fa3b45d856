import { describe, expect, it } from 'vitest';
import { EntryIds, refreshSteps, renderedEntries, switchTabSteps, type StackEntry } from './stack';
import { gateStep, unlockAllowed } from './gate';
import { PendingWork } from './pending';
import { installNativeInsets, INSETS_KEY } from './insets';

describe('stack', () => {
  it('ids count per layout across kinds', () => {
    const ids = new EntryIds();
    expect([ids.next('pins').id, ids.next('reading').id, ids.next('pins').id]).toEqual(['pins-1', 'reading-2', 'pins-3']);
  });

  it('renders the root and at most the top two pushed screens', () => {
    const ids = new EntryIds();
    const stack: StackEntry[] = [];
    expect(renderedEntries('page', stack)).toEqual([{ id: 'root:page', kind: 'root', top: true }]);
    for (const k of ['reading', 'pins', 'pin-artifact', 'trail'] as const) stack.push(ids.next(k));
    expect(renderedEntries('memory', stack).map((e) => [e.id, e.top])).toEqual([
      ['root:memory', false],
      ['pin-artifact-3', false],
      ['trail-4', true],
    ]);
    stack.pop();
    expect(renderedEntries('memory', stack).map((e) => e.id)).toEqual(['root:memory', 'pins-2', 'pin-artifact-3']);
  });

  it.each([
    ['page', 'page', []],
    ['memory', 'page', ['reread-page', 'close-all', 'set-tab', 'reset-baseline']],
    ['page', 'memory', ['close-all', 'set-tab', 'reset-baseline', 'load-memory']],
    ['memory', 'settings', ['close-all', 'set-tab', 'reset-baseline', 'load-settings']],
  ] as const)('switch %s -> %s', (from, to, steps) => {
    expect(switchTabSteps(from, to)).toEqual(steps);
  });

  it('a sync pull refreshes what is visible, in order', () => {
    const stack: StackEntry[] = [
      { id: 'reading-1', kind: 'reading' },
      { id: 'pins-2', kind: 'pins' },
    ];
    expect(refreshSteps({ tab: 'memory', stack, openSheet: 'trail', pageOpen: true })).toEqual([
      'trail-mutated', 'memory', 'pins', 'trail-sheet', 'reading', 'page',
    ]);
    expect(refreshSteps({ tab: 'settings', stack: [], openSheet: 'pages', pageOpen: false })).toEqual(['trail-mutated']);
  });
});

describe('gate', () => {
  it('three "next" cards, then "begin"; indexes clamp', () => {
    const actions = [0, 1, 2, 3].map((i) => gateStep('onboarding', i)!.action);
    expect(actions).toEqual(['gate-next', 'gate-next', 'gate-next', 'gate-begin']);
    expect(gateStep('onboarding', 9)).toMatchObject({ last: true, card: { id: 'memory' } });
    expect(gateStep('onboarding', -2)).toMatchObject({ last: false, card: { id: 'write' } });
    expect(gateStep('lock', 2)).toEqual({ card: null, action: 'unlock', last: true });
    expect(gateStep('other', 0)).toBeNull();
  });

  it.each([
    ['', false, false],
    ['   ', false, false],
    ['  secret', false, true],
    ['secret', true, false],
  ])('unlock allowed for %j while unlocking=%s', (p, busy, ok) => {
    expect(unlockAllowed(p, busy)).toBe(ok);
  });
});

describe('pending work', () => {
  it('is registered in the root list, and saved on detach', async () => {
    const registered: (() => unknown)[] = [];
    const register = (f: () => unknown) => {
      registered.push(f);
      return () => registered.splice(registered.indexOf(f), 1);
    };
    const work = new PendingWork();
    const saved: string[] = [];
    work.hold('pin', () => saved.push('pin'));
    const release = work.hold('trail', async () => {
      throw new Error('disk');
    });
    work.hold('editor', async () => saved.push('editor'));
    const detach = work.attach(register);
    expect(registered).toHaveLength(1);
    await registered[0]!(); // the idle lock runs it; a failing saver does not stop the others
    expect(saved).toEqual(['pin', 'editor']);
    release();
    await detach();
    expect(registered).toHaveLength(0);
    expect(saved).toEqual(['pin', 'editor', 'pin', 'editor']);
  });

  it('a replaced saver is not removed by the old release', async () => {
    const work = new PendingWork();
    const saved: string[] = [];
    const releaseOld = work.hold('pin', () => saved.push('old'));
    work.hold('pin', () => saved.push('new'));
    releaseOld();
    await work.flush();
    expect(saved).toEqual(['new']);
  });
});

describe('native insets', () => {
  const fakeEl = () => {
    const props: Record<string, string> = {};
    return { props, style: { setProperty: (k: string, v: string) => void (props[k] = v) } };
  };
  const fakeStorage = (init: Record<string, string> = {}) => {
    const data = { ...init };
    return { data, getItem: (k: string) => data[k] ?? null, setItem: (k: string, v: string) => void (data[k] = v) };
  };

  it('applies finite non-negative values, rounded, and stores the record', () => {
    const win: Record<string, unknown> = {};
    const el = fakeEl();
    const storage = fakeStorage();
    installNativeInsets(win, el, storage);
    (win.__nativeInsets as (i: unknown) => void)({ top: 47.4, bottom: -1, left: Number.POSITIVE_INFINITY, right: '3' });
    expect(el.props).toEqual({ '--safe-top': '47px' });
    expect(JSON.parse(storage.data[INSETS_KEY]!)).toMatchObject({ top: 47.4, bottom: -1 });
  });

  it('at install prefers the window state, then storage; bad storage counts as none', () => {
    const el1 = fakeEl();
    installNativeInsets({ __nativeInsetsState: { bottom: 34 } }, el1, fakeStorage({ [INSETS_KEY]: '{"bottom":10}' }));
    expect(el1.props).toEqual({ '--safe-bottom': '34px' });
    const el2 = fakeEl();
    installNativeInsets({}, el2, fakeStorage({ [INSETS_KEY]: '{"left":8}' }));
    expect(el2.props).toEqual({ '--safe-left': '8px' });
    const el3 = fakeEl();
    installNativeInsets({}, el3, fakeStorage({ [INSETS_KEY]: '{oops' }));
    expect(el3.props).toEqual({});
  });

  it('a storage failure is ignored; uninstall removes only its own hook', () => {
    const win: Record<string, unknown> = {};
    const el = fakeEl();
    const broken = { getItem: () => null, setItem: () => { throw new Error('quota'); } };
    const uninstall = installNativeInsets(win, el, broken);
    (win.__nativeInsets as (i: unknown) => void)({ right: 12 });
    expect(el.props).toEqual({ '--safe-right': '12px' });
    const other = () => {};
    win.__nativeInsets = other;
    uninstall();
    expect(win.__nativeInsets).toBe(other);
    const again = installNativeInsets(win, el, null);
    again();
    expect('__nativeInsets' in win).toBe(false);
  });
});
