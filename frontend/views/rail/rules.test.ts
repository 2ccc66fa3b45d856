import { describe, expect, it } from 'vitest';
import { codedFailure } from '../../shell/testing';
import { canDeleteEntry, counter, dotDate, dotTooltip, railMode, type FocusEntry } from './focusRail';
import {
  deleteTargets,
  escapeTarget,
  foldTargets,
  listedRows,
  moveTargets,
  offersCreate,
  renameChoice,
  stepMark,
  trailErrorText,
  trailPath,
  treeRows,
  typedMark,
  type Trail,
} from './trails';

// work > (ops > deep), life; "orphan" names a parent that is not listed.
const trails: Trail[] = [
  { id: 'ops', name: 'Ops', parent_id: 'work', mode: 'discrete' },
  { id: 'life', name: 'Life', parent_id: null, mode: 'continuous' },
  { id: 'work', name: 'Work', parent_id: null, mode: 'discrete' },
  { id: 'deep', name: 'Deep', parent_id: 'ops', mode: 'discrete' },
  { id: 'lost', name: 'Lost', parent_id: 'orphan', mode: 'discrete' },
  { id: 'main', name: 'main', parent_id: null, mode: 'discrete' },
];

describe('trail tree', () => {
  it('lists top-level trails in list order, children depth first, and skips trails whose parent is missing', () => {
    expect(treeRows(trails).map((r) => `${r.depth}:${r.trail.id}:${r.childCount}`)).toEqual([
      '0:life:0',
      '0:work:1',
      '1:ops:1',
      '2:deep:0',
      '0:main:0',
    ]);
  });

  it.each([
    ['deep', 'Work › Ops › Deep'],
    ['lost', 'Lost'],
    ['nope', ''],
    [null, ''],
  ])('path of %s', (id, path) => expect(trailPath(id, trails)).toBe(path));

  it('stops the path walk on a cycle', () => {
    const loop: Trail[] = [
      { id: 'a', name: 'A', parent_id: 'b' },
      { id: 'b', name: 'B', parent_id: 'a' },
    ];
    expect(trailPath('a', loop)).toBe('B › A');
  });

  it('hides a child until every ancestor is expanded; a query finds it at any depth, ignoring case, not trimmed', () => {
    const rows = treeRows(trails);
    const ids = (q: string, open: string[]) => listedRows(rows, q, new Set(open)).map((r) => r.trail.id);
    expect(ids('', [])).toEqual(['life', 'work', 'main']);
    expect(ids('', ['ops'])).toEqual(['life', 'work', 'main']);
    expect(ids('', ['work'])).toEqual(['life', 'work', 'ops', 'main']);
    expect(ids('', ['work', 'ops'])).toEqual(['life', 'work', 'ops', 'deep', 'main']);
    expect(ids('DEE', [])).toEqual(['deep']);
    expect(ids(' deep', [])).toEqual([]);
  });

  it('lists at most 15 rows', () => {
    const many = Array.from({ length: 20 }, (_, i) => ({ id: `t${i}`, name: `trail ${i}` }));
    expect(listedRows(treeRows(many), '', new Set())).toHaveLength(15);
  });

  it.each([
    ['', false],
    ['   ', false],
    ['wor', false],
    ['garden', true],
  ])('create offered for %j: %s', (q, offered) => expect(offersCreate(treeRows(trails), q)).toBe(offered));
});

describe('action targets', () => {
  it('move under… offers the top level and everything but the trail and its descendants, by path', () => {
    expect(moveTargets('work', trails)).toEqual([
      { id: null, label: '(top level)' },
      { id: 'life', label: 'Life' },
      { id: 'lost', label: 'Lost' },
      { id: 'main', label: 'main' },
    ]);
  });

  it('fold into… never offers a continuous trail, the source or its descendants', () => {
    expect(foldTargets('ops', trails).map((t) => t.label)).toEqual(['Work', 'Lost', 'main']);
  });

  it('delete offers every other trail by name', () => {
    expect(deleteTargets('deep', trails).map((t) => t.label)).toEqual(['Ops', 'Life', 'Work', 'Lost', 'main']);
  });
});

describe('trail error texts', () => {
  it.each([
    ['lineage_name_empty', 'name cannot be empty'],
    ['lineage_name_taken', 'a trail named "Work" already exists'],
    ['lineage_not_found', 'trail no longer exists'],
    ['parent_not_found', 'target trail no longer exists'],
    ['target_not_found', 'target trail no longer exists'],
    ['cannot_self_parent', 'cannot move under itself'],
    ['cannot_move_under_descendant', 'cannot move under its own descendant'],
    ['cannot_fold_into_self', 'cannot fold into itself'],
    ['cannot_fold_into_descendant', 'cannot fold into its own descendant'],
    ['cannot_fold_continuous_into_continuous', 'both trails own a single living document. delete one first or move pages individually.'],
    ['cannot_fold_discrete_into_continuous', 'cannot fold a discrete trail into a continuous one'],
    ['disk I/O error', 'disk I/O error'],
  ])('%s', (code, text) => expect(trailErrorText(codedFailure(code, code), 'Work')).toBe(text));

  // The code decides: a text that reads like one, without it, is shown as it came.
  it.each([
    ['lineage_not_found', 'lineage_not_found'],
    ['disk I/O error', 'disk I/O error'],
  ])('uncoded %s is shown as it came', (text, shown) => expect(trailErrorText(text)).toBe(shown));
});

describe('manager', () => {
  const none = { renaming: false, moving: false, folding: false, deleting: false, menuOpen: false, pickerOpen: false };
  it.each([
    [{ ...none, renaming: true, menuOpen: true, pickerOpen: true }, 'rename'],
    [{ ...none, moving: true, menuOpen: true }, 'move'],
    [{ ...none, folding: true, pickerOpen: true }, 'fold'],
    [{ ...none, deleting: true, menuOpen: true }, 'delete'],
    [{ ...none, menuOpen: true, pickerOpen: true }, 'menu'],
    [{ ...none, pickerOpen: true }, 'picker'],
    [none, 'manager'],
  ])('Escape closes the innermost layer (%#)', (layers, target) => expect(escapeTarget(layers)).toBe(target));

  it.each([
    ['Work', '  Work ', { kind: 'same' }],
    ['Work', ' Job ', { kind: 'send', name: 'Job' }],
    ['Work', '   ', { kind: 'send', name: '' }],
  ])('rename %s to %j', (old, typed, out) => expect(renameChoice(old, typed)).toEqual(out));
});

describe('marking a row from the search field', () => {
  const choices = [
    { id: null, name: 'no trail' },
    { id: 'gardening', name: 'Gardening' },
    { id: 'garden', name: 'Garden' },
  ];
  it.each([
    ['a blank query marks nothing', '  ', -1],
    ['the trail of exactly the typed name, ignoring case and outer spaces', ' garden ', 2],
    ['a part of a name marks the first row', 'gard', 0],
    ['"no trail" is never the typed name', 'no trail', 0],
  ])('%s', (_name, query, want) => expect(typedMark(choices, query)).toBe(want));

  it('marks nothing without rows', () => expect(typedMark([], 'garden')).toBe(-1));

  it.each([
    [-1, 1, 3, 0],
    [-1, -1, 3, 2],
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [5, 1, 3, 0],
    [0, 1, 0, -1],
  ])('from %i by %i over %i rows: %i', (marked, dir, count, want) => expect(stepMark(marked, dir as 1 | -1, count)).toBe(want));
});

describe('focus rail', () => {
  const entries = (n: number): FocusEntry[] => Array.from({ length: n }, (_, i) => ({ id: `p${i + 1}`, is_open: true }));

  it.each([
    [1, 'dots'],
    [8, 'dots'],
    [9, 'counter'],
  ])('%i pages give %s', (n, mode) => expect(railMode(n)).toBe(mode));

  it('counter: position, steps disabled at the ends, a page not listed counts pages only', () => {
    const list = entries(9);
    expect(counter(list, 'p1')).toEqual({ label: '1 / 9', prevId: null, nextId: 'p2' });
    expect(counter(list, 'p5')).toEqual({ label: '5 / 9', prevId: 'p4', nextId: 'p6' });
    expect(counter(list, 'p9')).toEqual({ label: '9 / 9', prevId: 'p8', nextId: null });
    expect(counter(list, 'gone')).toEqual({ label: '9 pages', prevId: null, nextId: null });
  });

  it.each<[string, FocusEntry, number, string | null, boolean]>([
    ['an open page among two', { id: 'a', is_open: true }, 2, 'discrete', true],
    ['the only page', { id: 'a', is_open: true }, 1, null, false],
    ['a closed page (false)', { id: 'a', is_open: false }, 2, null, false],
    ['a closed page (0)', { id: 'a', is_open: 0 }, 2, null, false],
    ['an open page (1)', { id: 'a', is_open: 1 }, 2, null, true],
    ['a page on a continuous trail', { id: 'a', is_open: true }, 2, 'continuous', false],
    ['a canonical page', { id: 'a', is_open: true, isContinuousCanonical: true }, 2, 'discrete', false],
  ])('delete guard: %s', (_name, entry, n, mode, ok) => {
    const list = [entry, ...entries(n - 1)];
    expect(canDeleteEntry(entry, list, mode)).toBe(ok);
  });

  it.each([
    ['2026-03-05', 'mar 5'],
    ['2026-12-15', 'today'],
    ['2026-09-30', 'sep 30'],
    ['not a date', ''],
  ])('dot date %s', (date, text) => expect(dotDate(date, '2026-12-15')).toBe(text));

  it('tooltip needs a date or a focus text', () => {
    expect(dotTooltip({ id: 'a', date: null, what_matters_now: '  ' }, '2026-12-15')).toBeNull();
    expect(dotTooltip({ id: 'a', date: '2026-12-15', what_matters_now: ' ship it ' }, '2026-12-15')).toEqual({ date: 'today', focus: 'ship it' });
  });
});
