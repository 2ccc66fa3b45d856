import { describe, expect, it } from 'vitest';
import { checkChange, checkSetup, ENCRYPTED, ENCRYPTED_KEY_NOT_KEPT, HINT_MISMATCH, HINT_SAME, HINT_SHORT, keptText } from './passphrase';

describe('the encrypt set-up form', () => {
  it.each<[string, string, string, { short: boolean; mismatch: boolean; valid: boolean }]>([
    ['empty', '', '', { short: false, mismatch: false, valid: false }],
    ['seven characters', 'abcdefg', 'abcdefg', { short: true, mismatch: false, valid: false }],
    ['two different eights', 'abcdefgh', 'abcdefgX', { short: false, mismatch: true, valid: false }],
    ['confirmation not typed yet', 'abcdefgh', '', { short: false, mismatch: false, valid: false }],
    ['matching eights', 'abcdefgh', 'abcdefgh', { short: false, mismatch: false, valid: true }],
    ['eight characters outside the BMP count as eight', '😀😀😀😀😀😀😀😀', '😀😀😀😀😀😀😀😀', { short: false, mismatch: false, valid: true }],
    ['four astral characters are short', '😀😀😀😀', '😀😀😀😀', { short: true, mismatch: false, valid: false }],
  ])('%s', (_n, p, c, want) => expect(checkSetup(p, c)).toEqual(want));
});

describe("the set-up's confirmation of the keyring", () => {
  it.each<[string, unknown, string | null]>([
    ['kept', 'kept', ENCRYPTED],
    ['not kept says so', 'not kept', ENCRYPTED_KEY_NOT_KEPT],
    ['still under way: not settled', 'pending', null],
    ['never asked: not settled', 'none', null],
    ['an answer it does not know: not settled', 42, null],
  ])('%s', (_n, outcome, want) => expect(keptText(outcome)).toBe(want));
  it('never hedges with a refusal it does not know of', () => expect([ENCRYPTED, ENCRYPTED_KEY_NOT_KEPT].some((t) => t.includes('unless'))).toBe(false));
});

describe('the change and turn-off form', () => {
  it.each<[string, 'change' | 'off', string, string, string, { valid: boolean; hint: string | null }]>([
    ['off needs the current passphrase', 'off', '', '', '', { valid: false, hint: null }],
    ['off with one', 'off', 'old-pass', '', '', { valid: true, hint: null }],
    ['a short new one', 'change', 'old-pass', 'short', '', { valid: false, hint: HINT_SHORT }],
    ['a mismatch', 'change', 'old-pass', 'new-passw', 'new-passX', { valid: false, hint: HINT_MISMATCH }],
    ['the same passphrase', 'change', 'same-pass', 'same-pass', 'same-pass', { valid: false, hint: HINT_SAME }],
    ['short wins over mismatch', 'change', 'old-pass', 'abc', 'abd', { valid: false, hint: HINT_SHORT }],
    ['no current passphrase', 'change', '', 'new-passw', 'new-passw', { valid: false, hint: null }],
    ['all good', 'change', 'old-pass', 'new-passw', 'new-passw', { valid: true, hint: null }],
  ])('%s', (_n, mode, cur, next, conf, want) => expect(checkChange(mode, cur, next, conf)).toEqual(want));
});
