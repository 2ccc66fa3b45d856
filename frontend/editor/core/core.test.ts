import { afterEach, describe, expect, it } from 'vitest';
import { sortedJSON } from './sortedJson';
import { forgetYjsSetting, readYjsFlag, setYjsEnabledCache, yjsEnabled } from './yjsSetting';

describe('sorted JSON', () => {
  it.each([
    [{ b: 1, a: { d: [1, { z: 1, y: 2 }], c: null } }, '{"a":{"c":null,"d":[1,{"y":2,"z":1}]},"b":1}'],
    [{ type: 'doc', attrs: undefined, content: [] }, '{"content":[],"type":"doc"}'],
    ['a"b', '"a\\"b"'],
  ])('%j', (v, text) => {
    expect(sortedJSON(v)).toBe(text);
  });
  // Slow on a loaded machine; the point is that it finishes.
  it('writes deep documents without recursion', () => {
    let v: unknown = { type: 'text', text: 'x' };
    for (let i = 0; i < 50000; i++) v = { content: [v], type: 'blockquote' };
    expect(sortedJSON(v).length).toBeGreaterThan(50000 * 20);
  }, 30000);
});

describe('the enable_yjs setting', () => {
  afterEach(() => forgetYjsSetting());
  it.each([
    ['false', false],
    ['0', false],
    ['true', true],
    [null, true],
    ['yes', true],
  ])('%j reads as %s', (v, on) => {
    expect(readYjsFlag(v)).toBe(on);
  });
  it('is read once, counts a failed read as on, and takes the switch', async () => {
    let reads = 0;
    const read = async () => {
      reads++;
      throw new Error('locked');
    };
    expect(await yjsEnabled(read)).toBe(true);
    expect(await yjsEnabled(read)).toBe(true);
    expect(reads).toBe(1);
    setYjsEnabledCache(false);
    expect(await yjsEnabled(read)).toBe(false);
  });
});
