// The onboarding's keys and swipe, as plain decisions.

export const ONBOARDING_SLIDES = 6;
export const ONBOARDING_SWIPE_PX = 60;

export type OnboardingMove = 'back' | 'next' | 'finish' | null;

export function onboardingKey(key: string): OnboardingMove {
  if (key === 'ArrowLeft') return 'back';
  if (key === 'ArrowRight' || key === 'Enter') return 'next';
  if (key === 'Escape') return 'finish';
  return null;
}

export function onboardingSwipe(dx: number, dy: number): OnboardingMove {
  if (Math.abs(dx) <= ONBOARDING_SWIPE_PX || Math.abs(dx) < Math.abs(dy)) return null;
  return dx < 0 ? 'next' : 'back';
}

// The slide after a move, or "done" when the move finishes onboarding.
export function stepSlide(slide: number, move: OnboardingMove): number | 'done' {
  if (move === 'finish') return 'done';
  if (move === 'next') return slide >= ONBOARDING_SLIDES - 1 ? 'done' : slide + 1;
  if (move === 'back') return Math.max(0, slide - 1);
  return slide;
}
