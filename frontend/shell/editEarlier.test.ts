import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeWindow, type FakeBridge } from './testing';
import { loadEditEarlier, parseEditEarlier, setEditEarlier, subscribeEditEarlier } from './editEarlier';

let bridge: FakeBridge;
beforeEach(() => {
  ({ bridge } = installFakeWindow());
});

describe('the edit earlier pages store', () => {
  it.each<[unknown, boolean]>([
    ['true', true],
    ['1', true],
    ['false', false],
    ['yes', false],
    [null, false],
  ])('%j reads as %s', (v, want) => expect(parseEditEarlier(v)).toBe(want));

  it('tells its subscribers at once and flips back when the store refuses', async () => {
    bridge.answers.set('get_setting', () => 'false');
    await loadEditEarlier();
    const seen: boolean[] = [];
    const stop = subscribeEditEarlier((on) => seen.push(on));
    bridge.answers.set('set_setting', () => {
      throw 'database is locked';
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await setEditEarlier(true);
    expect(seen).toEqual([false, true, false]);
    expect(errors).toHaveBeenCalledWith('Failed to save edit earlier pages:', 'database is locked');
    bridge.answers.set('set_setting', () => null);
    await setEditEarlier(true);
    expect(seen.at(-1)).toBe(true);
    expect(bridge.calls.at(-1)).toMatchObject({ cmd: 'set_setting', args: { key: 'edit_earlier_pages', value: 'true' } });
    errors.mockRestore();
    stop();
  });
});
