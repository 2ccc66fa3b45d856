import { describe, expect, it } from 'vitest';
import { DRAG_UNIT_PX, dragSteps, dragTo } from './touch';

const U = DRAG_UNIT_PX;

describe('drag travel', () => {
  it.each<[string, number, number, number]>([
    ['short of a unit', U - 1, 0, U - 1],
    ['exactly one unit down', U, 1, 0],
    ['two units and some down', 2 * U + 5, 2, 5],
    ['short of a unit up keeps its sign', -(U - 1), 0, -(U - 1)],
    ['one unit and some up', -(U + 3), -1, -3],
    ['none', 0, 0, 0],
  ])('%s', (_n, travel, steps, rest) => {
    const got = dragSteps(travel);
    expect(got.steps + 0).toBe(steps);
    expect(got.rest + 0).toBe(rest);
  });
});

describe('dragTo', () => {
  // A column of `room` units the block can still move down (and `above` up).
  function column(below: number, above = 0) {
    const moves: string[] = [];
    const move = (d: 'up' | 'down') => {
      if (d === 'down' ? below <= 0 : above <= 0) return false;
      if (d === 'down') (below--, above++);
      else (above--, below++);
      moves.push(d);
      return true;
    };
    return { moves, move };
  }

  it.each<[string, number[], number, string[], boolean]>([
    ['a finger short of a unit moves nothing', [U - 1], 5, [], false],
    ['small steps add up to a move', [U / 2, U, U + 1], 5, ['down'], true],
    ['three units in one event are three moves', [3 * U], 5, ['down', 'down', 'down'], true],
    ['stops at the end of the document', [4 * U], 2, ['down', 'down'], true],
    ['down then back up', [2 * U, 0], 5, ['down', 'down', 'up', 'up'], true],
    ['nothing below: not dragged', [2 * U], 0, [], false],
  ])('%s', (_n, ys, below, want, dragged) => {
    const c = column(below);
    const drag = { travel: 0, lastY: 0, dragged: false };
    for (const y of ys) dragTo(drag, y, c.move);
    expect(c.moves).toEqual(want);
    expect(drag.dragged).toBe(dragged);
    expect(drag.lastY).toBe(ys[ys.length - 1]);
  });

  it('keeps the part of a blocked step as travel, not the whole', () => {
    // The travel past the end is dropped into whole units, so turning back
    // moves at once rather than after the finger undoes the overshoot.
    const c = column(1);
    const drag = { travel: 0, lastY: 0, dragged: false };
    dragTo(drag, 3 * U + 4, c.move);
    expect(drag.travel).toBe(4);
  });
});
