import { describe, expect, it } from 'vitest';
import { EarlyAnswers } from './early';

const TODAY = '2026-03-02';
const block = (date: unknown, answers: unknown[]) => ({ date, answers }) as ConstructorParameters<typeof EarlyAnswers>[0];
const setting = (key: string, value: unknown) => ({ cmd: 'get_setting', args: { key }, value });

describe('the answers the shell put in the entry page', () => {
  it.each([
    ['the same command and arguments', block(TODAY, [setting('canvas_tone', 'night')]), 'get_setting', { key: 'canvas_tone' }, 'night'],
    ['another setting', block(TODAY, [setting('canvas_tone', 'night')]), 'get_setting', { key: 'ui_scale' }, undefined],
    ['no arguments against null', block(TODAY, [{ cmd: 'startup_failure', args: null, value: null }]), 'startup_failure', undefined, null],
    ['keys in another order', block(TODAY, [{ cmd: 'x', args: { b: 1, a: [1, { d: 2, c: 3 }] }, value: 7 }]), 'x', { a: [1, { c: 3, d: 2 }], b: 1 }, 7],
    ['an argument left undefined against one left out', block(TODAY, [{ cmd: 'x', args: {}, value: 7 }]), 'x', { a: undefined }, 7],
    ['null against left out', block(TODAY, [{ cmd: 'get_pins', args: { lineageId: null }, value: [] }]), 'get_pins', {}, undefined],
    ['another day\'s', block('2026-03-01', [setting('canvas_tone', 'night')]), 'get_setting', { key: 'canvas_tone' }, undefined],
    ['a day not told', block(null, [setting('canvas_tone', 'night')]), 'get_setting', { key: 'canvas_tone' }, 'night'],
    ['no block', null, 'get_setting', { key: 'canvas_tone' }, undefined],
    ['a malformed block', { answers: 'no' } as never, 'get_setting', { key: 'canvas_tone' }, undefined],
  ])('%s', (_name, b, cmd, args, want) => {
    const held = new EarlyAnswers(b, TODAY).take(cmd, args);
    if (want === undefined) expect(held).toBeNull();
    else expect(held).toEqual({ value: want });
  });

  it('answers each call once, and nothing once dropped', () => {
    const e = new EarlyAnswers(block(TODAY, [setting('a', '1'), setting('b', '2')]), TODAY);
    expect(e.take('get_setting', { key: 'a' })).toEqual({ value: '1' });
    expect(e.take('get_setting', { key: 'a' })).toBeNull();
    e.drop();
    expect(e.take('get_setting', { key: 'b' })).toBeNull();
  });
});
