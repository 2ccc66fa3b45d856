import { describe, expect, it } from 'vitest';
import { onboardingKey, onboardingSwipe, stepSlide } from './onboarding';

describe('onboarding moves', () => {
  it.each<[string, ReturnType<typeof onboardingKey>]>([
    ['ArrowLeft', 'back'],
    ['ArrowRight', 'next'],
    ['Enter', 'next'],
    ['Escape', 'finish'],
    ['a', null],
  ])('key %s -> %s', (k, want) => expect(onboardingKey(k)).toBe(want));

  it.each<[number, number, ReturnType<typeof onboardingSwipe>]>([
    [-61, 0, 'next'],
    [61, 5, 'back'],
    [-60, 0, null],
    [-70, 90, null],
  ])('swipe %i,%i -> %s', (dx, dy, want) => expect(onboardingSwipe(dx, dy)).toBe(want));

  it.each<[number, ReturnType<typeof onboardingKey>, number | 'done']>([
    [0, 'back', 0],
    [0, 'next', 1],
    [5, 'next', 'done'],
    [3, 'finish', 'done'],
    [3, null, 3],
  ])('slide %i then %s -> %s', (s, m, want) => expect(stepSlide(s, m)).toBe(want));
});
