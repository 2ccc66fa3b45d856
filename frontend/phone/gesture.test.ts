import { describe, expect, it } from 'vitest';
import { classifyGesture, gestureOwner, swipeBackDecision, swipeBackStarts, swipeOffset, type OwnerFacts, type Point } from './gesture';

const line = (from: [number, number], to: [number, number], ms: number, steps = 4): Point[] =>
  Array.from({ length: steps + 1 }, (_, i) => ({
    x: from[0] + ((to[0] - from[0]) * i) / steps,
    y: from[1] + ((to[1] - from[1]) * i) / steps,
    t: (ms * i) / steps,
  }));

describe('classifyGesture', () => {
  it.each([
    ['no points', [], 'tap'],
    ['still, short', [{ x: 5, y: 5, t: 0 }, { x: 9, y: 5, t: 200 }], 'tap'],
    ['still, 350 ms', [{ x: 50, y: 50, t: 0 }, { x: 55, y: 52, t: 350 }], 'long-press'],
    ['9 px is not moved', line([100, 100], [109, 100], 100), 'tap'],
    ['10 px right', line([100, 100], [110, 100], 100), 'drag-right'],
    ['left', line([100, 100], [40, 110], 100), 'drag-left'],
    ['diagonal tie is vertical, down', line([100, 100], [120, 120], 100), 'drag-down'],
    ['up', line([100, 300], [110, 100], 200), 'drag-up'],
  ] as [string, Point[], string][])('%s', (_n, points, kind) => {
    expect(classifyGesture(points).kind).toBe(kind);
  });

  it('speed comes from the last 100 ms only', () => {
    // slow for 900 ms, then 100 px in the last 100 ms
    const pts: Point[] = [
      { x: 0, y: 0, t: 0 },
      { x: 10, y: 0, t: 900 },
      { x: 60, y: 0, t: 950 },
      { x: 110, y: 0, t: 1000 },
    ];
    const g = classifyGesture(pts);
    expect(g.velocityX).toBeCloseTo(1, 5);
    expect(g.dx).toBe(110);
  });

  it('takes at least the last two points when they are far apart in time', () => {
    const g = classifyGesture([
      { x: 0, y: 0, t: 0 },
      { x: 0, y: 100, t: 500 },
    ]);
    expect(g.velocityY).toBeCloseTo(0.2, 5);
  });

  it('equal times give zero speed; still gestures have none', () => {
    expect(classifyGesture([{ x: 0, y: 0, t: 5 }, { x: 50, y: 0, t: 5 }]).velocityX).toBe(0);
    expect(classifyGesture([{ x: 0, y: 0, t: 0 }, { x: 3, y: 0, t: 1 }]).velocityX).toBe(0);
  });

  it('the left edge is the first point within 24 px', () => {
    expect(classifyGesture(line([24, 100], [200, 100], 100)).atLeftEdge).toBe(true);
    expect(classifyGesture(line([25, 100], [200, 100], 100)).atLeftEdge).toBe(false);
  });
});

describe('gestureOwner', () => {
  const base: OwnerFacts = {
    dragActive: false,
    region: 'element',
    gesture: { kind: 'tap', atLeftEdge: false },
    edgeBackArmed: true,
    atScrollTop: true,
    atScrollBottom: true,
    space: 'page',
    editing: false,
  };
  const g = (kind: OwnerFacts['gesture']['kind'], atLeftEdge = false) => ({ gesture: { kind, atLeftEdge } });
  it.each([
    ['a block drag wins over all', { dragActive: true, region: 'header-dots', ...g('tap') }, 'drag'],
    ['dots tap', { region: 'header-dots', ...g('tap') }, 'page-switch'],
    ['dots drag-left', { region: 'header-dots', ...g('drag-left') }, 'page-switch'],
    ['dots drag-up is nothing special', { region: 'header-dots', ...g('drag-up') }, 'element'],
    ['edge drag-right, armed', { region: 'canvas', ...g('drag-right', true) }, 'back'],
    ['edge drag-right, not armed', { edgeBackArmed: false, ...g('drag-right', true) }, 'system'],
    ['edge drag-left is no back', { ...g('drag-left', true) }, 'element'],
    ['canvas pull up at the end', { region: 'canvas', ...g('drag-up') }, 'memory'],
    ['canvas pull up while editing scrolls', { region: 'canvas', editing: true, ...g('drag-up') }, 'scroll'],
    ['canvas pull up mid-page scrolls', { region: 'canvas', atScrollBottom: false, ...g('drag-up') }, 'scroll'],
    ['canvas pull down at the top of memory', { region: 'canvas', space: 'memory', ...g('drag-down') }, 'page'],
    ['canvas pull down on the page scrolls', { region: 'canvas', ...g('drag-down') }, 'scroll'],
    ['canvas pull down in memory, not at top', { region: 'canvas', space: 'memory', atScrollTop: false, ...g('drag-down') }, 'scroll'],
    ['canvas drag-left', { region: 'canvas', ...g('drag-left') }, 'element'],
    ['gutter tap', { region: 'gutter-handle', ...g('tap') }, 'block-actions'],
    ['gutter long press', { region: 'gutter-handle', ...g('long-press') }, 'block-lift'],
    ['gutter drag', { region: 'gutter-handle', ...g('drag-down') }, 'element'],
  ] as [string, Partial<OwnerFacts>, string][])('%s', (_n, facts, owner) => {
    expect(gestureOwner({ ...base, ...facts })).toBe(owner);
  });
});

describe('swipe back', () => {
  it.each([
    ['from x = 20 with a pushed screen', { entries: 2, clientX: 20 }, true],
    ['from x = 24', { entries: 2, clientX: 24 }, true],
    ['from x = 30', { entries: 2, clientX: 30 }, false],
    ['nothing pushed', { entries: 1, clientX: 20 }, false],
    ['not armed', { entries: 3, clientX: 5, edgeBackArmed: false }, false],
    ['during a block drag', { entries: 3, clientX: 5, dragActive: true }, false],
  ])('starts: %s', (_n, f, starts) => {
    expect(swipeBackStarts({ dragActive: false, edgeBackArmed: true, ...f })).toBe(starts);
  });

  it.each([
    ['39 % with no speed cancels', 390 * 0.39, 390, 0, 'cancel'],
    ['40 % commits', 156, 390, 0, 'commit'],
    ['40 % of 400 commits', 160, 400, 0, 'commit'],
    ['a 0.6 px/ms flick of 10 % commits', 39, 390, 0.6, 'commit'],
    ['0.5 px/ms is no flick', 39, 390, 0.5, 'cancel'],
    ['a backward flick over half the width cancels', 300, 390, -0.6, 'cancel'],
    ['zero width cancels', 100, 0, 3, 'cancel'],
  ])('%s', (_n, dx, width, v, result) => {
    expect(swipeBackDecision(dx, width, v)).toBe(result);
  });

  it('the offset stays within the width', () => {
    expect([swipeOffset(-20, 390), swipeOffset(100, 390), swipeOffset(500, 390)]).toEqual([0, 100, 390]);
  });
});
