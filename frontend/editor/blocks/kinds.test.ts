import { describe, expect, it } from 'vitest';
import {
  kindOfNode, pinKind, familyOfKind, pinType, fragmentPlainText, pinSearchText, pinDisplayTitle, pinPreviewLine,
  fileDescriptor, imageDescriptor, looksLikeJSON, pageLabel, trailPath, pageAddress, docHasDayMarker, docHasText, type LabelTrail,
} from './kinds';

const p = (text: string) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const docOf = (...content: unknown[]) => JSON.stringify({ type: 'doc', content });
const table = { type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p('c')] }] }] };
const list = (marker: string) => ({ type: 'list', content: [{ type: 'listItem', attrs: { marker }, content: [p('i')] }] });
const img = { type: 'attachment', attrs: { kind: 'image', blob_hash: 'h1', filename: 'a.png' } };
const file = { type: 'attachment', attrs: { kind: 'file', blob_hash: 'h2', filename: 'r.pdf', mime_type: 'application/pdf', size_bytes: 9 } };

describe('block kinds', () => {
  it.each([
    [file, 'file', 'files'],
    [img, null, null],
    [table, 'table', 'structure'],
    [{ type: 'qaBlock' }, 'q&a', 'structure'],
    [{ type: 'blockquote' }, 'outline', 'structure'],
    [{ type: 'algorithmBlock' }, 'recipe', 'structure'],
    [{ type: 'decisionBlock' }, 'decision', 'structure'],
    [{ type: 'codeBlock' }, 'code', 'code'],
    [{ type: 'chart', attrs: { kind: 'mindmap' } }, 'mindmap', 'charts'],
    [{ type: 'chart', attrs: { kind: 'pie' } }, 'chart', 'charts'],
    [list('task'), 'tasks', 'lists'],
    [list('ordered'), 'numbered', 'lists'],
    [list('plain'), 'list', 'lists'],
    [{ type: 'paragraph' }, null, null],
  ])('%j', (node, label, family) => expect(kindOfNode(node)).toEqual({ label, family }));
});

describe('pin kinds', () => {
  it.each([
    ['artifact doc of one table', { object_type: 'artifact', content: docOf(table) }, 'table', 'structure'],
    ['a table and a paragraph', { object_type: 'artifact', content: docOf(table, p('x')) }, 'board', null],
    ['plain text note', { object_type: 'note', content: 'hello' }, 'text', 'text'],
    ['an image without text', { object_type: 'note', content: docOf({ type: 'paragraph', content: [img] }) }, 'image', 'files'],
    ['an image with text', { object_type: 'artifact', content: docOf({ type: 'paragraph', content: [img, { type: 'text', text: 'cap' }] }) }, 'board', null],
    ['a file without text', { object_type: 'board', content: JSON.stringify(file) }, 'file', 'files'],
    ['object type file', { object_type: 'file', content: 'x' }, 'file', 'files'],
    ['an older task list', { object_type: 'board', content: JSON.stringify({ type: 'taskList' }) }, 'tasks', 'lists'],
    ['an older bullet list', { object_type: 'board', content: JSON.stringify({ type: 'bulletList' }) }, 'list', 'lists'],
    ['a paragraph board', { object_type: 'board', content: JSON.stringify(p('x')) }, 'board', null],
    ['an empty doc', { object_type: 'board', content: docOf() }, 'board', null],
    ['text under a board type', { object_type: 'board', content: 'just words' }, 'board', null],
  ])('%s', (_n, pin, kind, family) => {
    expect(pinKind(pin)).toBe(kind);
    expect(familyOfKind(pinKind(pin))).toBe(family);
  });

  it.each([
    [null, 'note'],
    [{ object_type: 'table', content: 'x' }, 'artifact'],
    [{ object_type: 'note', content: JSON.stringify(p('x')) }, 'artifact'],
    [{ object_type: 'note', content: '[1]' }, 'note'],
    [{ object_type: 'note', content: 'hello' }, 'note'],
  ])('pin type of %j', (pin, want) => expect(pinType(pin)).toBe(want));
});

describe('fragment texts', () => {
  const content = docOf({ type: 'list', attrs: { blockTitle: ' Groceries ' }, content: [{ type: 'listItem', content: [p('milk')] }] }, p('eggs'), { type: 'paragraph', content: [file] });
  it.each([
    ['{}', true], ['[', false], [' [1]', true], ['{', false], ['text', false], [' {"a":1}', true],
  ])('looksLikeJSON(%j)', (s, want) => expect(looksLikeJSON(s)).toBe(want));

  it('reads plain, search and display texts', () => {
    expect(fragmentPlainText(content)).toBe('milk eggs');
    expect(fragmentPlainText('  plain words ')).toBe('plain words');
    expect(pinSearchText(' Title ', content)).toBe('Title Groceries milk eggs r.pdf');
    expect(pinSearchText('{"x":1}', 'text body')).toBe('text body');
    expect(pinDisplayTitle('  ', content)).toBe('milk eggs');
    expect(pinDisplayTitle('[json-ish', 'x'.repeat(70))).toBe('x'.repeat(60) + '…');
    expect(pinDisplayTitle(null, '')).toBeNull();
    expect(pinPreviewLine('first\nsecond')).toBe('first');
    expect(pinPreviewLine('y'.repeat(81))).toBe('y'.repeat(80) + '…');
  });

  it('describes the first file and image', () => {
    expect(fileDescriptor(content)).toEqual({ blob_hash: 'h2', filename: 'r.pdf', mime_type: 'application/pdf', size_bytes: 9 });
    expect(fileDescriptor(JSON.stringify({ type: 'attachment', attrs: {} }))).toEqual({ blob_hash: null, filename: 'untitled', mime_type: null, size_bytes: 0 });
    expect(imageDescriptor(docOf({ type: 'paragraph', content: [{ type: 'localImage', attrs: { src: 'asset://x' } }] }))).toEqual({ blob_hash: 'asset://x', filename: 'image' });
    expect(imageDescriptor('{broken')).toBeNull();
    expect(fileDescriptor(content.replace('attachment', 'paragraph'))).toBeNull();
  });

  it('tests stored documents', () => {
    const d = docOf({ type: 'dayMarker', attrs: { date: '2026-12-15' } }, { type: 'paragraph', content: [img] });
    expect(docHasDayMarker(d, '2026-12-15')).toBe(true);
    expect(docHasDayMarker(d, '2026-12-14')).toBe(false);
    expect(docHasText(d)).toBe(false);
    expect(docHasText(docOf(p(' x ')))).toBe(true);
  });
});

describe('page label', () => {
  const chain = (names: string[]): LabelTrail[] => names.map((name, i) => ({ id: `t${i}`, name, parent_id: i ? `t${i - 1}` : null }));
  const trails = chain(['a', 'b', 'c', 'd']);
  it.each([
    ['no trail, with focus', { date: '2026-12-15', what_matters_now: ' ship ' }, 'tl', '2026-12-15:ship'],
    ['no trail, blank focus', { date: '2026-12-15', what_matters_now: '  ' }, 'tl', '2026-12-15'],
    ['unknown trail', { date: '2026-12-15', lineage_id: 'nope' }, 'tl', '2026-12-15'],
    ['continuous trail', { date: '2026-12-15', lineage_id: 't1', lineage_mode: 'continuous', what_matters_now: 'x' }, 'tl', 'a:b'],
    ['discrete, focus', { date: '2026-12-15', lineage_id: 't2', lineage_mode: 'discrete', what_matters_now: 'x' }, 'tl', 'a:b:c:x'],
    ['discrete four deep', { date: '2026-12-15', lineage_id: 't3', lineage_mode: 'discrete', what_matters_now: 'x' }, 'tl', 'a:...:c:d:x'],
    ['discrete four deep, no focus', { date: '2026-12-15', lineage_id: 't3', lineage_mode: 'discrete' }, 'tl', 'a:...:c:d:2026-12-15'],
  ])('%s', (_n, page, _t, want) => expect(pageLabel(page, trails)).toBe(want));

  it('ends on a cycle of 1,001 trails', () => {
    const ring: LabelTrail[] = Array.from({ length: 1001 }, (_, i) => ({ id: `r${i}`, name: `n${i}`, parent_id: `r${(i + 1) % 1001}` }));
    expect(trailPath('r0', ring)).toHaveLength(1001);
    expect(pageLabel({ date: 'd', lineage_id: 'r0', lineage_mode: 'continuous' }, ring)).toBe('n1000:...:n1:n0');
    const two: LabelTrail[] = [{ id: 'x', name: 'x', parent_id: 'y' }, { id: 'y', name: 'y', parent_id: 'x' }];
    expect(trailPath('x', two)).toEqual(['y', 'x']);
  });

  it('builds page addresses and refuses a page-with-lines', () => {
    expect(pageAddress({ date: 'd', page_number: 2, id: 'i' })).toEqual({ date: 'd', pageNumber: 2, id: 'i' });
    expect(pageAddress({ date: 'd', page_number: 1.5, id: ' ' })).toEqual({ date: 'd', pageNumber: null, id: null });
    expect(() => pageAddress({ date: 'd', page: {}, lines: [] })).toThrow('pageAddress: that is a page-with-lines, not a page row — pass its .page');
  });
});
