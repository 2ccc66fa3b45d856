import { describe, expect, it } from 'vitest';
import { SLASH_COMMANDS, filterSlash, flatItems, gridSize, moveGrid, pickedIsImage, notImageNotice, GRID_START } from './commands';

describe('slash filter', () => {
  it('shows every command grouped by section in first-command order', () => {
    const groups = filterSlash('');
    expect(groups.map((g) => [g.section, g.items.map((c) => c.title)])).toEqual([
      ['structure', ['heading 1', 'heading 2', 'heading 3', 'text']],
      ['lists', ['task', 'bullet', 'numbered']],
      ['inline & code', ['strikethrough', 'code', 'code block', 'blockquote', 'divider']],
      ['quorvel blocks', ['table', 'outline', 'recipe', 'decision', 'chart', 'q&a', 'image', 'file']],
    ]);
    expect(flatItems(groups)).toHaveLength(SLASH_COMMANDS.length);
  });

  it.each([
    ['co', [['inline & code', ['code', 'code block']]]],
    ['CODE', [['inline & code', ['code', 'code block']]]],
    ['ing', [['structure', ['heading 1', 'heading 2', 'heading 3']]]],
    ['fenced', []],
    ['zzz', []],
    ['q&', [['quorvel blocks', ['q&a']]]],
  ])('query %j searches titles only', (q, want) => {
    expect(filterSlash(q).map((g) => [g.section, g.items.map((c) => c.title)])).toEqual(want);
  });
});

describe('table size grid', () => {
  it.each([
    [0, 0, { rows: 2, cols: 1 }],
    [GRID_START.row, GRID_START.col, { rows: 3, cols: 3 }],
    [1, 3, { rows: 2, cols: 4 }],
    [5, 5, { rows: 6, cols: 6 }],
  ])('cell (%i, %i)', (r, c, want) => expect(gridSize(r, c)).toEqual(want));

  it.each([
    [{ row: 0, col: 0 }, 'ArrowUp', { row: 0, col: 0 }],
    [{ row: 0, col: 0 }, 'ArrowRight', { row: 0, col: 1 }],
    [{ row: 5, col: 5 }, 'ArrowDown', { row: 5, col: 5 }],
    [{ row: 2, col: 2 }, 'ArrowLeft', { row: 2, col: 1 }],
    [{ row: 2, col: 2 }, 'x', { row: 2, col: 2 }],
  ])('moves %j by %s', (from, key, want) => expect(moveGrid(from, key)).toEqual(want));
});

describe('picked images', () => {
  it.each([
    ['a.png', 'image/png', true],
    ['a.txt', 'image/png', true],
    ['photo.JPG', '', true],
    ['x.heic', 'application/octet-stream', true],
    ['x.pdf', 'content/unknown', false],
    ['a.png', 'application/pdf', false],
    ['noext', null, false],
  ])('%s of type %j', (name, mime, want) => expect(pickedIsImage(name, mime)).toBe(want));

  it('names the refused file', () => {
    expect(notImageNotice('r.pdf')).toBe('"r.pdf" is not an image — use /file to attach it instead.');
    expect(notImageNotice('')).toBe('that file is not an image — use /file to attach it instead.');
  });
});
