import { describe, expect, it } from 'vitest';
import { Coalescer, coalesce, EVERYTHING, isNothing, LOCAL_WRITE, NOTHING, plan, readPulled, touchesPages, type Changes, type Held } from './rules';

const changes = (o: Partial<{ all: boolean; pages: string[]; trails: string[]; pins: boolean; settings: boolean }>): Changes => ({
  all: o.all ?? false,
  pages: new Set(o.pages ?? []),
  trails: new Set(o.trails ?? []),
  pins: o.pins ?? false,
  settings: o.settings ?? false,
});

describe('reading the sync-pulled payload', () => {
  it.each([
    ['no payload', undefined, EVERYTHING],
    ['null', null, EVERYTHING],
    ['an array', [], EVERYTHING],
    ['ids that are not text', { pages: [1], trails: [], pins: false, settings: false }, EVERYTHING],
    ['a missing flag', { pages: [], trails: [] , pins: false }, EVERYTHING],
    ['nothing changed', { pages: [], trails: [], pins: false, settings: false }, NOTHING],
    [
      'pages, a trail, pins',
      { pages: ['p1', 'p2'], trails: ['t1'], pins: true, settings: false },
      changes({ pages: ['p1', 'p2'], trails: ['t1'], pins: true }),
    ],
  ])('%s', (_name, payload, want) => {
    expect(readPulled(payload)).toEqual(want);
  });
});

describe('which held reads a change calls for', () => {
  const held: Held = {
    pages: new Map([
      ['k1', { id: 'p1', lineage: 't1' }],
      ['k2', { id: 'p2', lineage: null }],
      ['k3', { id: 'p3', lineage: 't2' }],
    ]),
    trails: true,
    pinScopes: ['', 't1'],
  };
  it.each([
    ['nothing', NOTHING, { pages: [], trails: false, pins: [], settings: false }],
    ['a payload-less event: all', EVERYTHING, { pages: ['k1', 'k2', 'k3'], trails: true, pins: ['', 't1'], settings: true }],
    ['a local write: all but settings', LOCAL_WRITE, { pages: ['k1', 'k2', 'k3'], trails: true, pins: ['', 't1'], settings: false }],
    // the trail list is ordered by its pages' last saves
    ['a page named', changes({ pages: ['p2', 'unheld'] }), { pages: ['k2'], trails: true, pins: [], settings: false }],
    // a fold moves the trail's pages and pins
    ['a trail named', changes({ trails: ['t2'] }), { pages: ['k3'], trails: true, pins: ['', 't1'], settings: false }],
    ['pins only', changes({ pins: true }), { pages: [], trails: false, pins: ['', 't1'], settings: false }],
    ['settings only', changes({ settings: true }), { pages: [], trails: false, pins: [], settings: true }],
  ])('%s', (_name, c, want) => {
    expect(plan(c, held)).toEqual(want);
  });

  it('reads no trail list or pins it does not hold', () => {
    expect(plan(EVERYTHING, { pages: new Map(), trails: false, pinScopes: [] })).toEqual({
      pages: [],
      trails: false,
      pins: [],
      settings: true,
    });
  });

  it('tells page lists apart from pins and settings', () => {
    expect([NOTHING, changes({ pins: true, settings: true }), changes({ pages: ['p'] }), changes({ trails: ['t'] }), EVERYTHING].map(touchesPages)).toEqual([
      false,
      false,
      true,
      true,
      true,
    ]);
    expect(isNothing(NOTHING)).toBe(true);
    expect(isNothing(changes({ settings: true }))).toBe(false);
  });
});

describe('several events', () => {
  it('add up: ids join, flags or, all absorbs the ids', () => {
    const a = changes({ pages: ['p1'], trails: ['t1'] });
    const b = changes({ pages: ['p2'], pins: true });
    expect(coalesce(a, b)).toEqual(changes({ pages: ['p1', 'p2'], trails: ['t1'], pins: true }));
    expect(coalesce(a, changes({ settings: true }))).toEqual(changes({ pages: ['p1'], trails: ['t1'], settings: true }));
    expect(coalesce(a, LOCAL_WRITE)).toEqual(LOCAL_WRITE);
    expect(coalesce(LOCAL_WRITE, changes({ settings: true }))).toEqual({ ...LOCAL_WRITE, settings: true });
  });

  it('arriving together run once; arriving during a run, once more after it', async () => {
    const runs: Changes[] = [];
    let release: () => void = () => {};
    const c = new Coalescer(async (x) => {
      runs.push(x);
      if (runs.length === 1) await new Promise<void>((r) => (release = r));
    });
    void c.push(changes({ pages: ['p1'] }));
    void c.push(changes({ pages: ['p2'] }));
    await Promise.resolve();
    await Promise.resolve();
    expect(runs).toEqual([changes({ pages: ['p1', 'p2'] })]);
    void c.push(changes({ trails: ['t1'] }));
    void c.push(changes({ settings: true }));
    release();
    await c.idle();
    expect(runs).toEqual([changes({ pages: ['p1', 'p2'] }), changes({ trails: ['t1'], settings: true })]);
  });

  it('goes on after a failed run', async () => {
    const runs: number[] = [];
    const c = new Coalescer(async () => {
      runs.push(runs.length);
      if (runs.length === 1) throw new Error('no');
    });
    const errors = console.error;
    console.error = () => {};
    try {
      await c.push(NOTHING);
      await c.push(NOTHING);
    } finally {
      console.error = errors;
    }
    expect(runs).toEqual([0, 1]);
  });
});
