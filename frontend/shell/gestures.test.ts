import { describe, expect, it } from 'vitest';
import { atScrollBottom, drawerSwipe, EdgeSwipe, GestureClock, pullAllowed, pullResult, sheetDismisses } from './gestures';

const down = (x: number, over: Partial<Parameters<EdgeSwipe['down']>[0]> = {}) => ({
  x,
  y: 300,
  viewportWidth: 400,
  pointerType: 'touch',
  button: 0,
  excluded: false,
  ...over,
});

describe('edge swipe', () => {
  it.each<[string, ReturnType<typeof down>, boolean]>([
    ['30 px from the left edge starts nothing', down(30), false],
    ['20 px from the left edge starts', down(20), true],
    ['within 24 px of the right edge starts', down(380), true],
    ['a secondary mouse button starts nothing', down(5, { pointerType: 'mouse', button: 2 }), false],
    ['the primary mouse button starts', down(5, { pointerType: 'mouse', button: 0 }), true],
    ['a press on the action bar starts nothing', down(5, { excluded: true }), false],
  ])('%s', (_n, d, want) => expect(new EdgeSwipe(() => true).down(d)).toBe(want));

  it('an edge without an action starts nothing', () => {
    expect(new EdgeSwipe((e) => e === 'right').down(down(5))).toBe(false);
  });

  it('20 px from the left and 80 px to the right completes as onRight', () => {
    const s = new EdgeSwipe(() => true, new GestureClock());
    s.down(down(20));
    expect(s.move(25, 300)).toEqual({ kind: 'none' });
    expect(s.move(26, 300)).toMatchObject({ kind: 'progress', dragPx: 6, capture: true });
    expect(s.move(60, 302)).toMatchObject({ kind: 'progress', dragPx: 40, capture: false, threshold: 80 });
    s.move(100, 305);
    expect(s.up(1000)).toEqual({ kind: 'complete', edge: 'left', dragPx: 80, call: 'onRight' });
  });

  it('from the right edge leftwards completes as onLeft', () => {
    const s = new EdgeSwipe(() => true, new GestureClock());
    s.down(down(390));
    s.move(300, 300);
    expect(s.up(0)).toMatchObject({ kind: 'complete', edge: 'right', call: 'onLeft' });
  });

  it('a mostly vertical drag (20 right, 40 down) cancels', () => {
    const s = new EdgeSwipe(() => true);
    s.down(down(10));
    expect(s.move(30, 340)).toEqual({ kind: 'cancel' });
    expect(s.up(0)).toEqual({ kind: 'none' });
  });

  it('short of the threshold does nothing; outward travel does not count', () => {
    const s = new EdgeSwipe(() => true, new GestureClock());
    s.down(down(10));
    s.move(89, 300);
    expect(s.up(0)).toEqual({ kind: 'none' });
    s.down(down(390));
    s.move(399, 300);
    expect(s.up(0)).toEqual({ kind: 'none' });
  });

  it('is dropped within 400 ms of a drawer swipe', () => {
    const clock = new GestureClock();
    const s = new EdgeSwipe(() => true, clock);
    clock.mark(1000);
    s.down(down(10));
    s.move(100, 300);
    expect(s.up(1399)).toEqual({ kind: 'dropped', edge: 'left' });
    s.down(down(10));
    s.move(100, 300);
    expect(s.up(1400)).toMatchObject({ kind: 'complete' });
  });
});

describe('vertical pull', () => {
  const start = { x: 200, y: 500, viewportWidth: 400, inIgnored: false, overlayOpen: false, typing: false, scrollAtBottom: true };
  it.each<[string, Partial<typeof start>, boolean]>([
    ['in the middle, at the bottom', {}, true],
    ['in an edge zone', { x: 10 }, false],
    ['inside an ignored element', { inIgnored: true }, false],
    ['with an overlay open', { overlayOpen: true }, false],
    ['while typing', { typing: true }, false],
    ['when the scroll element is not at its bottom', { scrollAtBottom: false }, false],
  ])('may start %s', (_n, over, want) => expect(pullAllowed({ ...start, ...over })).toBe(want));

  it.each<[number, number, number, 'up' | 'down' | null]>([
    [0, -70, 300, 'up'],
    [10, 65, 200, 'down'],
    [0, -70, 601, null],
    [31, -70, 300, null],
    [0, -59, 300, null],
  ])('dx %i dy %i in %i ms -> %s', (dx, dy, ms, want) => expect(pullResult(dx, dy, ms)).toBe(want));

  it('counts a scroll element that cannot scroll as at its bottom', () => {
    expect(atScrollBottom(null)).toBe(true);
    expect(atScrollBottom({ scrollTop: 0, scrollHeight: 501, clientHeight: 500 })).toBe(true);
    expect(atScrollBottom({ scrollTop: 0, scrollHeight: 900, clientHeight: 500 })).toBe(false);
    expect(atScrollBottom({ scrollTop: 400, scrollHeight: 900, clientHeight: 500 })).toBe(true);
  });
});

describe('drawer swipe and sheet', () => {
  it.each<[number, number, boolean, 'open' | 'close' | null]>([
    [10, 71, false, 'open'],
    [10, 70, false, null],
    [30, 200, false, null],
    [300, 239, true, 'close'],
    [300, 240, true, null],
  ])('from %i to %i (open: %s) -> %s', (from, to, open, want) => expect(drawerSwipe(from, to, open)).toBe(want));

  it.each<[number, number | null, number, boolean]>([
    [100, 400, 100, true],
    [100, 400, 1000, false],
    [121, 400, 10_000, true],
    [120, 400, 10_000, false],
    [121, null, 10_000, true],
  ])('a drag of %i px of %s in %i ms closes: %s', (px, h, ms, want) => expect(sheetDismisses(px, h, ms)).toBe(want));
});
