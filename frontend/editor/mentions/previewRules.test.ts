import { describe, expect, it } from 'vitest';
import { asDoc, placePreview, previewHeader, previewPath, previewSnippet } from './previewRules';

const p = (...content: unknown[]) => ({ type: 'paragraph', content });
const t = (text: string) => ({ type: 'text', text });

describe('preview snippet', () => {
  it.each([
    ['joins texts with spaces and collapses whitespace', [p(t('  one\n two ')), p(t('three'))], 'one two three'],
    [
      'skips day markers and pinned hosts, not what follows them',
      [{ type: 'dayMarker', attrs: { date: '2026-12-15' }, content: [t('tuesday')] }, { type: 'paragraph', attrs: { pinId: 'x' }, content: [t('pinned')] }, p(t('kept'))],
      'kept',
    ],
    ['an empty document', [], ''],
    ['a pin id of null is no pin', [{ type: 'paragraph', attrs: { pinId: null }, content: [t('kept')] }], 'kept'],
  ])('%s', (_n, content, want) => {
    expect(previewSnippet({ type: 'doc', content })).toBe(want);
  });

  it('uses 180 characters of text, cutting the last one', () => {
    const s = previewSnippet({ type: 'doc', content: [p(t('a'.repeat(100))), p(t('b'.repeat(100))), p(t('never'))] });
    expect(s).toBe('a'.repeat(100) + ' ' + 'b'.repeat(80));
  });
});

describe('preview header and content', () => {
  it.each([
    ['', '2026-12-15', '(untrailed) · 2026-12-15'],
    ['a › b', '2026-12-15', 'a › b · 2026-12-15'],
  ])('path %j', (path, date, want) => {
    expect(previewHeader(path, date)).toBe(want);
  });

  it('joins the full path and survives a cycle', () => {
    const trails = [
      { id: 'a', name: 'a', parent_id: 'c' },
      { id: 'b', name: 'b', parent_id: 'a' },
      { id: 'c', name: 'c', parent_id: 'b' },
    ];
    expect(previewPath('c', trails)).toBe('a › b › c');
    expect(previewPath('zz', trails)).toBe('');
  });

  it.each([
    ['a doc', '{"type":"doc","content":[]}', { type: 'doc', content: [] }],
    ['one node', '{"type":"paragraph"}', { type: 'doc', content: [{ type: 'paragraph' }] }],
    ['a list of nodes', [{ type: 'paragraph' }, 3], { type: 'doc', content: [{ type: 'paragraph' }] }],
    ['not JSON', 'plain', null],
    ['empty', '', null],
  ])('%s', (_n, content, want) => {
    expect(asDoc(content)).toEqual(want);
  });
});

describe('preview placement', () => {
  const vp = { width: 1000, height: 800 };
  it.each([
    ['6 px below', { top: 100, bottom: 120, left: 50 }, { width: 300, height: 200 }, { top: 126, left: 50 }],
    ['above when it would come within 8 px of the bottom', { top: 600, bottom: 620, left: 50 }, { width: 300, height: 200 }, { top: 394, left: 50 }],
    ['as low as fits when above has no room either', { top: 150, bottom: 170, left: 50 }, { width: 300, height: 700 }, { top: 92, left: 50 }],
    ['kept 8 px from the right edge', { top: 100, bottom: 120, left: 900 }, { width: 300, height: 200 }, { top: 126, left: 692 }],
    ['never left of 8 px', { top: 100, bottom: 120, left: 2 }, { width: 300, height: 200 }, { top: 126, left: 8 }],
  ])('%s', (_n, ref, size, want) => {
    expect(placePreview(ref, size, vp)).toEqual(want);
  });
});
