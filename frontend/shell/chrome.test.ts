import { describe, expect, it } from 'vitest';
import { isLinuxHost, isMacPlatform, isMobilePlatform, leftEdgeAction, minSizeChange, phoneLayoutOn, rightEdgeAction } from './chrome';
import { isMobileNavigation } from './viewport';

describe('platform facts', () => {
  it.each<[string, string, boolean]>([
    ['MacIntel', '', true],
    ['Linux x86_64', 'Mozilla/5.0 (Macintosh; Intel Mac OS X)', true],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', false],
  ])('mac: %s / %s', (p, ua, want) => expect(isMacPlatform(p, ua)).toBe(want));
  it.each<[string, boolean]>([
    ['Mozilla/5.0 (Linux; Android 14)', true],
    ['Mozilla/5.0 (iPad; CPU OS 17)', true],
    ['mozilla/5.0 (iphone)', true],
    ['Mozilla/5.0 (X11; Linux x86_64)', false],
  ])('mobile: %s', (ua, want) => expect(isMobilePlatform(ua)).toBe(want));
  it.each<[boolean, string, boolean]>([
    [true, 'Mozilla/5.0 (X11; Linux x86_64)', true],
    [false, 'Mozilla/5.0 (X11; Linux x86_64)', false],
    [true, 'Mozilla/5.0 (Linux; Android 14)', false],
    [true, 'Mozilla/5.0 (Macintosh)', false],
  ])('linux host: shell %s, %s', (shell, ua, want) => expect(isLinuxHost(shell, ua)).toBe(want));
});

describe('the phone layout predicate', () => {
  it.each<[string | null | undefined, boolean, boolean, boolean]>([
    [null, true, true, true],
    ['true', true, true, true],
    ['false', true, true, false],
    ['yes', true, true, false],
    [undefined, true, true, false],
    [null, false, true, false],
    [null, true, false, false],
  ])('switch %j, mobile nav %s, coarse %s -> %s', (v, nav, coarse, want) => expect(phoneLayoutOn(v, nav, coarse)).toBe(want));

  it.each<[boolean, boolean, boolean, boolean]>([
    [true, false, false, true],
    [false, true, true, true],
    [false, true, false, false],
    [false, false, true, false],
  ])('mobile navigation: phone-like %s, narrow %s, coarse %s -> %s', (phoneLike, narrow, coarse, want) =>
    expect(isMobileNavigation({ phoneLike, narrow, coarse })).toBe(want));
});

describe('the minimum size on Linux', () => {
  it('applies only changes, none for the phone and 360 × 480 for the desktop', () => {
    expect(minSizeChange(true, false, 'desktop')).toBeUndefined();
    expect(minSizeChange(true, true, 'desktop')).toEqual({ form: 'phone', size: null });
    expect(minSizeChange(true, false, 'phone')).toEqual({ form: 'desktop', size: { width: 360, height: 480 } });
    expect(minSizeChange(false, true, 'desktop')).toBeUndefined();
  });
});

describe('edge actions', () => {
  const f = { overlayOpen: false, space: 'page' as 'page' | 'memory', typing: false, lastPageShown: false };
  it.each<[string, Partial<typeof f>, string | null, string | null]>([
    ['on a page', {}, 'prev', 'next'],
    ['on the last page', { lastPageShown: true }, 'prev', 'create'],
    ['with an overlay open', { overlayOpen: true }, 'back', null],
    ['in memory', { space: 'memory' }, 'back', null],
    ['while typing', { typing: true, overlayOpen: true }, null, null],
  ])('%s', (_n, over, left, right) => {
    expect(leftEdgeAction({ ...f, ...over })).toBe(left);
    expect(rightEdgeAction({ ...f, ...over })).toBe(right);
  });
});
