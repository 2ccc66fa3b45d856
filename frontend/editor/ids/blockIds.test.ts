import { describe, expect, it } from 'vitest';
import { cyrb53, derivedBlockId, randomBlockId, planIds, fillDerivedIds, stripBlockIds, type IdEntry } from './index';

describe('cyrb53 and derived ids are frozen', () => {
  it.each([
    ['a', 7929297801672961],
    ['', cyrb53('')],
  ])('cyrb53(%j)', (s, want) => expect(cyrb53(s)).toBe(want));

  it.each([
    ['p1', [0], 0, 'd1hoy06xtv0a'],
    ['p1', [0, 1], 0, 'dtu7x5gyls6'],
    ['p1', [0], 1, 'd1yo8q1pzom8'],
  ] as const)('page %s path %j attempt %i', (page, path, attempt, want) =>
    expect(derivedBlockId(page, [...path], attempt)).toBe(want));
});

describe('random ids', () => {
  it('skips bytes of 252 and more and maps the rest mod 36', () => {
    const feeds = [new Uint8Array(24).fill(255), Uint8Array.from({ length: 24 }, (_, i) => (i % 2 ? 252 : 36 + i))];
    let call = 0;
    const id = randomBlockId((n) => {
      expect(n).toBe(24);
      return feeds[Math.min(call++, 1)]!;
    });
    expect(id).toMatch(/^[0-9a-z]{12}$/);
    // bytes 36, 38, ... 58 and again: indices 0, 2, 4, ...
    expect(id).toBe('02468acegikm');
    expect(call).toBe(2);
  });

  it('uses the platform random source', () => {
    const ids = new Set(Array.from({ length: 50 }, () => randomBlockId()));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[0-9a-z]{12}$/);
  });
});

const entry = (pos: number, id: string | null, empty = false): IdEntry => ({ path: [pos], pos, id, empty });
const counter = () => {
  let n = 0;
  return () => `new${n++}`;
};

describe('the assignment plan', () => {
  it.each([
    ['unique ids are kept, missing ones filled', [entry(0, 'x'), entry(1, null)], undefined, { 1: 'new0' }],
    ['a duplicate without prefer: the first keeps it', [entry(0, 'x'), entry(1, 'x')], undefined, { 1: 'new0' }],
    ['prefer names the keeper', [entry(0, 'x'), entry(1, 'x')], 1, { 0: 'new0' }],
    ['an empty preferred entry yields to the first non-empty', [entry(0, 'x'), entry(1, 'x', true), entry(2, 'x')], 1, { 1: 'new0', 2: 'new1' }],
    ['a prefer that matches no entry falls back to the first', [entry(0, 'x'), entry(1, 'x')], 7, { 1: 'new0' }],
    ['prefer of none (deleted) falls back to the first', [entry(0, 'x'), entry(1, 'x')], null, { 1: 'new0' }],
  ] as const)('%s', (_name, entries, at, want) => {
    const plan = planIds(entries, counter(), at === undefined ? undefined : () => at);
    expect(Object.fromEntries(plan)).toEqual(want);
  });

  it('never hands out an id already in the document or in this pass', () => {
    const seq = ['y', 'y', 'z', 'q'];
    const plan = planIds([entry(0, 'y'), entry(1, null), entry(2, null)], () => seq.shift()!);
    expect(Object.fromEntries(plan)).toEqual({ 1: 'z', 2: 'q' });
  });
});

describe('the derived-id fill over JSON', () => {
  const doc = {
    type: 'doc',
    content: [
      { type: 'paragraph', content: [{ type: 'text', text: 'a' }] },
      { type: 'list', content: [{ type: 'listItem', content: [{ type: 'paragraph' }] }] },
      { type: 'paragraph', attrs: { blockId: 'keepme000000' }, content: [{ type: 'attachment', attrs: { blob_hash: 'h' } }] },
    ],
  };

  it('is the same on every run and walks every content array', () => {
    const a = fillDerivedIds(doc, 'p1');
    expect(fillDerivedIds(doc, 'p1')).toEqual(a);
    expect(a.content[0]!.attrs!.blockId).toBe('d1hoy06xtv0a');
    expect((a.content[1] as any).content[0].content[0].attrs.blockId).toBe(derivedBlockId('p1', [1, 0, 0]));
    expect(a.content[2]!.attrs!.blockId).toBe('keepme000000');
    expect((a.content[2] as any).content[0].attrs.blockId).toBe(derivedBlockId('p1', [2, 0]));
    expect(doc.content[0]).not.toHaveProperty('attrs');
  });

  it('moves to the next attempt when the derived id is taken', () => {
    const taken = { type: 'doc', content: [{ type: 'paragraph' }, { type: 'paragraph', attrs: { blockId: 'd1hoy06xtv0a' } }] };
    const out = fillDerivedIds(taken, 'p1');
    expect(out.content[0]!.attrs!.blockId).toBe('d1yo8q1pzom8');
    expect(out.content[1]!.attrs!.blockId).toBe('d1hoy06xtv0a');
  });

  it('gives a duplicated stored id to the first holder only', () => {
    const dup = { type: 'doc', content: [{ type: 'paragraph', attrs: { blockId: 'same' } }, { type: 'heading', attrs: { blockId: 'same' } }] };
    const out = fillDerivedIds(dup, 'p1');
    expect(out.content.map((n) => n.attrs!.blockId)).toEqual(['same', derivedBlockId('p1', [1])]);
  });

  it('strips ids to null', () => {
    const out = stripBlockIds(fillDerivedIds(doc, 'p1'));
    expect(JSON.stringify(out)).not.toMatch(/"blockId":"/);
  });
});
