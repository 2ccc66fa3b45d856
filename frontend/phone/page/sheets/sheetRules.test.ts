import { describe, expect, it } from 'vitest';
import type { NodeJSON } from '../../../editor/schema/json';
import { newChartSource } from '../../../editor/blocks/chartSource';
import type { Trail } from '../../../views/rail/trails';
import {
  actionRows,
  carriedNodes,
  carriedToast,
  chartRowValue,
  countMap,
  firstInsertRow,
  insertGroups,
  NO_BLOCK,
  phoneBlockActions,
  sizeCaption,
  tableCells,
  trailEnterRow,
  trailSheet,
  turnIntoRows,
  type PhoneBlockFacts,
  type TrailSheetInput,
} from './sheetRules';
import { gridSize } from '../../../editor/slash/commands';

const facts = (over: Partial<PhoneBlockFacts> = {}): PhoneBlockFacts => ({
  isBoard: false,
  hasTitleSlot: false,
  isEmpty: false,
  hasContent: true,
  canConvert: false,
  pinId: null,
  unpinned: new Set(),
  writable: true,
  proposes: true,
  ...over,
});

describe('block actions on the phone', () => {
  it.each<[string, Partial<PhoneBlockFacts>, string[]]>([
    ['a paragraph with text', {}, ['pin', 'copy', 'move-up', 'move-down', 'delete']],
    ['a paragraph that can turn into a list', { canConvert: true }, ['pin', 'copy', 'convert', 'move-up', 'move-down', 'delete']],
    ['an empty paragraph: no delete, moves at the end', { hasContent: false, isEmpty: true, proposes: false }, ['insert-below', 'move-up', 'move-down']],
    ['a board with a title slot', { isBoard: true, hasTitleSlot: true, canConvert: true }, ['pin', 'copy', 'title', 'convert', 'move-up', 'move-down', 'delete']],
    ['no pin proposal drops pin only', { proposes: false }, ['copy', 'move-up', 'move-down', 'delete']],
    ['a pinned block: unpin first', { pinId: 'p9', proposes: false }, ['unpin', 'copy', 'move-up', 'move-down', 'delete']],
    ['a pin known to be gone is not offered', { pinId: 'p9', unpinned: new Set(['p9']) }, ['pin', 'copy', 'move-up', 'move-down', 'delete']],
    ['read-only: copy, pin and unpin only', { writable: false, pinId: 'p9', canConvert: true, isBoard: true, hasTitleSlot: true }, ['unpin', 'pin', 'copy']],
    ['read-only, nothing to copy', { writable: false, hasContent: false, isEmpty: true, proposes: false }, []],
  ])('%s', (_, over, want) => {
    expect(phoneBlockActions(facts(over))).toEqual(want);
  });

  it('labels the rows; only delete is destructive', () => {
    expect(actionRows(['unpin', 'convert', 'insert-below', 'move-up', 'delete'])).toEqual([
      { action: 'unpin', label: 'unpin', kind: 'choice' },
      { action: 'convert', label: 'turn into', kind: 'choice' },
      { action: 'insert-below', label: 'insert below', kind: 'choice' },
      { action: 'move-up', label: 'move up', kind: 'choice' },
      { action: 'delete', label: 'delete', kind: 'destructive' },
    ]);
  });
});

const para = (text: string): NodeJSON => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const list = (marker: string, ...texts: string[]): NodeJSON => ({
  type: 'list',
  content: texts.map((t) => ({ type: 'listItem', attrs: { marker }, content: [para(t)] })),
});

describe('turn into', () => {
  it.each<[string, NodeJSON | null, boolean, string[]]>([
    ['a writable paragraph', para('a'), true, ['list', 'heading']],
    ['an empty paragraph too', { type: 'paragraph' }, true, ['list', 'heading']],
    ['a paragraph on a read-only page', para('a'), false, []],
    ['a bullet list', list('bullet', 'a', 'b'), true, ['numbered list', 'task list', 'outline', 'q&a', 'code block', 'plain paragraphs']],
    ['a list on a read-only page', list('bullet', 'a'), false, []],
    ['a heading has nothing', { type: 'heading', attrs: { level: 1 }, content: [{ type: 'text', text: 'h' }] }, true, []],
    ['no block', null, true, []],
  ])('%s', (_, block, writable, labels) => {
    expect(turnIntoRows(block, writable).map((r) => r.label)).toEqual(labels);
  });

  it('keeps the conversion targets behind the labels', () => {
    expect(turnIntoRows(list('bullet', 'a'), true).map((r) => r.target)).toEqual(['ordered', 'task', 'blockquote', 'qaBlock', 'codeBlock', 'paragraphs']);
  });
});

describe('insert rows', () => {
  const shown = (q: string) => insertGroups(q).map((g) => [g.section, g.rows.map((r) => r.title)]);

  it('lists every block in section order, paragraph first, without the text-only commands', () => {
    expect(shown('')).toEqual([
      ['structure', ['paragraph', 'heading 1', 'heading 2', 'heading 3']],
      ['lists', ['task', 'bullet', 'numbered']],
      ['inline & code', ['code block', 'blockquote', 'divider']],
      ['quorvel blocks', ['table', 'outline', 'recipe', 'decision', 'chart', 'q&a', 'image', 'file']],
    ]);
  });

  it.each<[string, string, [string, string[]][]]>([
    ['by label, ignoring case and blanks', '  TABLE ', [['quorvel blocks', ['table']]]],
    ['by description', 'checkbox', [['lists', ['task']]]],
    ['by the paragraph description', 'plain line', [['structure', ['paragraph']]]],
    ['across sections', 'code', [['inline & code', ['code block']]]],
    ['nothing', 'zzz', []],
  ])('%s', (_, q, want) => {
    expect(shown(q)).toEqual(want);
  });

  it('Enter picks the first row shown, nothing when none shows', () => {
    expect(firstInsertRow(insertGroups('head'))?.title).toBe('heading 1');
    expect(firstInsertRow(insertGroups('zzz'))).toBeNull();
    expect(NO_BLOCK).toBe('no block by that name.');
  });
});

describe('table grid', () => {
  it.each<[number, number, string]>([
    [2, 2, '3 × 3'],
    [2, 3, '4 × 3'],
    [0, 0, '1 × 2'],
    [5, 5, '6 × 6'],
    [1, 0, '1 × 2'],
  ])('cell (%i, %i) means %s', (row, col, caption) => {
    expect(sizeCaption(gridSize(row, col))).toBe(caption);
  });

  it('names each cell by its size and marks the cells inside the chosen one', () => {
    const cells = tableCells({ row: 2, col: 3 });
    expect(cells).toHaveLength(36);
    expect(cells[0]).toEqual({ row: 0, col: 0, aria: '1 by 2', inRange: true });
    const inside = cells.filter((c) => c.inRange).map((c) => `${c.row}${c.col}`);
    expect(inside).toEqual(['00', '01', '02', '03', '10', '11', '12', '13', '20', '21', '22', '23']);
    expect(cells.find((c) => c.row === 5 && c.col === 5)?.aria).toBe('6 by 6');
  });
});

describe('chart row', () => {
  it.each<[string, Parameters<typeof chartRowValue>[0], { value: string; valid: boolean }]>([
    ['a flowchart', { kind: 'flowchart', source: newChartSource('flowchart') }, { value: 'flowchart', valid: true }],
    ['a mind map', { kind: 'mindmap', source: newChartSource('mindmap') }, { value: 'mind map', valid: true }],
    ['a new timeline has undated events', { kind: 'timeline', source: newChartSource('timeline') }, { value: 'every event needs a date', valid: false }],
    [
      'a blank date counts as none',
      { kind: 'timeline', source: { title: '', events: [{ date: '2026-01-02', label: 'a', kind: 'event' }, { date: '  ', label: 'b', kind: 'event' }] } },
      { value: 'every event needs a date', valid: false },
    ],
    ['every event dated', { kind: 'timeline', source: { title: '', events: [{ date: '2026-01-02', label: 'a', kind: 'event' }] } }, { value: 'timeline', valid: true }],
  ])('%s', (_, s, want) => {
    expect(chartRowValue(s)).toEqual(want);
  });
});

const trails: Trail[] = [
  { id: 'w', name: 'work', mode: 'discrete', parent_id: null },
  { id: 'n', name: 'notes', mode: 'discrete', parent_id: 'w' },
  { id: 'a', name: 'archive', mode: 'discrete', parent_id: 'w' },
  { id: 'j', name: 'journal', mode: 'continuous', parent_id: null },
  { id: 'r', name: 'Reading', mode: 'discrete', parent_id: null },
];
const input = (over: Partial<TrailSheetInput> = {}): TrailSheetInput => ({
  typed: '',
  nesting: false,
  trails,
  pageTrailId: null,
  pageEmpty: false,
  counts: { pages: new Map([['w', 1], ['n', 3]]), pins: new Map([['w', 2], ['n', 1]]) },
  canonical: new Map([['j', 'jp']]),
  ...over,
});
const labels = (i: TrailSheetInput) => trailSheet(i).rows.map((r) => r.label);

describe('trail sheet rows', () => {
  it.each<[string, Partial<TrailSheetInput>, string[]]>([
    ['an empty field lists every trail in tree order, siblings by name', {}, ['Reading', 'journal', 'work', 'archive', 'notes']],
    ['a blank name offers nothing to start', { typed: '   ', pageEmpty: true }, ['Reading', 'journal', 'work', 'archive', 'notes']],
    ['a new name on a page with writing', { typed: 'garden' }, ['start the trail “garden”', 'start it inside a trail…']],
    ['a new name on an empty page', { typed: '  garden   plans ', pageEmpty: true }, ['start the trail “garden plans”', 'start “garden plans” as a living doc', 'start it inside a trail…']],
    ['a new name with no trails yet', { typed: 'garden', trails: [] }, ['start the trail “garden”']],
    ['an existing name in other letter case offers no create rows', { typed: 'READING', pageEmpty: true }, ['Reading']],
    ['a match keeps its ancestors', { typed: 'not' }, ['start the trail “not”', 'start it inside a trail…', 'work', 'notes']],
    ['on a trail: unlink and manage before the matches', { typed: 'work', pageTrailId: 'n' }, ['no trail', 'manage “notes”', 'work']],
    ['nesting: top level, then every trail as a target', { typed: 'garden', nesting: true }, ['start “garden” at the top level', 'Reading', 'journal', 'work', 'archive', 'notes']],
    ['nesting with a name that exists falls back to the plain rows', { typed: 'work', nesting: true }, ['work']],
  ])('%s', (_, over, want) => {
    expect(labels(input(over))).toEqual(want);
  });

  it('notes what to do', () => {
    expect(trailSheet(input()).note).toBe('type to find a trail, or a new name and return to start one.');
    expect(trailSheet(input({ typed: 'x' })).note).toBe('');
    const nest = trailSheet(input({ typed: 'garden', nesting: true }));
    expect([nest.note, nest.eyebrow]).toEqual(['choose the trail “garden” goes inside.', 'put it inside']);
  });

  it('shows counts, details and what each trail row does', () => {
    const rows = trailSheet(input({ pageTrailId: 'a' })).rows.filter((r) => r.kind === 'trail');
    expect(rows.map((r) => [r.label, r.value, r.detail, r.act])).toEqual([
      ['Reading', '0 pages · 0 pins', '', 'put'],
      ['journal', '0 pages · 0 pins', 'living doc', 'open-doc'],
      ['work', '1 page · 2 pins', '', 'put'],
      ['archive', '0 pages · 0 pins', 'this page · work', null],
      ['notes', '3 pages · 1 pin', 'work', 'put'],
    ]);
  });

  it('shows only pins without page counts; a living doc without its page cannot be opened', () => {
    const rows = trailSheet(input({ counts: { pages: null, pins: new Map([['w', 2]]) }, canonical: new Map() })).rows;
    expect(rows.find((r) => r.label === 'work')).toMatchObject({ value: '2 pins' });
    expect(rows.find((r) => r.label === 'journal')).toMatchObject({ act: null });
  });

  it('cuts long names and paths to 36 characters', () => {
    const long = 'a'.repeat(40);
    const t: Trail[] = [
      { id: 'p', name: long, parent_id: null },
      { id: 'c', name: 'child', parent_id: 'p' },
    ];
    const sheet = trailSheet(input({ trails: t, typed: 'b'.repeat(37) }));
    expect(sheet.rows[0]!.label).toBe(`start the trail “${'b'.repeat(36)}…”`);
    const all = trailSheet(input({ trails: t })).rows;
    expect(all.map((r) => ('detail' in r ? [r.label, r.detail] : null))).toEqual([
      [`${'a'.repeat(36)}…`, ''],
      ['child', `${'a'.repeat(36)}…`],
    ]);
  });

  it('names the new trail in create rows as normalised, never blank', () => {
    const sheet = trailSheet(input({ typed: ' new\tone ' }));
    expect(sheet.rows[0]).toMatchObject({ kind: 'create', name: 'new one', parentId: null });
    const nest = trailSheet(input({ typed: 'new', nesting: true })).rows;
    expect(nest.find((r) => r.label === 'notes')).toMatchObject({ kind: 'nest-target', name: 'new', parentId: 'n', detail: 'work' });
  });
});

describe('trail sheet Enter', () => {
  const enter = (over: Partial<TrailSheetInput>) => {
    const i = input(over);
    return trailEnterRow(trailSheet(i), i.typed, i.trails);
  };
  it.each<[string, Partial<TrailSheetInput>, object | null]>([
    ['a new name starts it', { typed: 'garden' }, { kind: 'create', name: 'garden' }],
    ['nesting: at the top level', { typed: 'garden', nesting: true }, { kind: 'create', parentId: null }],
    ['an existing name picks that trail', { typed: ' reading ' }, { kind: 'trail', trailId: 'r', act: 'put' }],
    ['a blank field picks nothing', { typed: '  ' }, null],
    ['the page’s own trail is not picked', { typed: 'notes', pageTrailId: 'n' }, null],
    ['a living doc is not put on by Enter', { typed: 'journal' }, null],
    ['a partial name starts a new trail, not the match', { typed: 'wor' }, { kind: 'create', name: 'wor' }],
  ])('%s', (_, over, want) => {
    const got = enter(over);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});

describe('carry forward', () => {
  it('turns each pin into nodes once, dropping pin and block ids', () => {
    const nodes = carriedNodes([
      { id: 'p1', title: null, content: JSON.stringify({ type: 'paragraph', attrs: { pinId: 'p1', blockId: 'b' }, content: [{ type: 'text', text: 'kept' }] }) },
      { id: 'p1', title: null, content: 'again' },
      { id: 'p2', title: 'list', content: 'plain text' },
      { id: 'p3', title: null, content: '' },
    ]);
    expect(nodes).toEqual([
      { type: 'paragraph', attrs: {}, content: [{ type: 'text', text: 'kept' }] },
      { type: 'paragraph', content: [{ type: 'text', text: 'list', marks: [{ type: 'bold' }] }] },
      { type: 'paragraph', content: [{ type: 'text', text: 'plain text' }] },
    ]);
  });

  it('toasts with the phrase', () => {
    expect(carriedToast('reading list')).toBe('the pins you kept on the reading list trail, on the page');
  });

  it('reads count pairs, skipping malformed ones', () => {
    expect([...countMap<string | null>([['a', 2], [null, 1], ['bad'], 'x', ['b', '3']])]).toEqual([
      ['a', 2],
      [null, 1],
    ]);
    expect(countMap(null).size).toBe(0);
  });
});
