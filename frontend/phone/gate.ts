// The gate's cards and steps: four onboarding cards, or the lock form.

export type GateKind = 'onboarding' | 'lock';

export interface GateCard {
  id: 'write' | 'pin' | 'trail' | 'memory';
  title: string;
  body: string;
}

export const GATE_CARDS: readonly GateCard[] = [
  {
    id: 'write',
    title: 'write',
    body: 'write first, sort later. every page starts empty, so nothing you write today has to be worth keeping.',
  },
  {
    id: 'pin',
    title: 'pin',
    body: 'keep the line that matters. your thinking happens on the page. the pins are where you left it.',
  },
  {
    id: 'trail',
    title: 'trail',
    body: "a trail is for a project, not a day: a book, a job search, anything you'll come back to tomorrow. choose a trail and the page picks up context: the pins you already kept there, already on the page.",
  },
  {
    id: 'memory',
    title: 'memory',
    body: 'everything else stays in memory. search it, or open one trail, one date, pages, or pins.',
  },
];

export { wrongPassphraseText } from '../shell/lockTexts';

export interface GateStep {
  card: GateCard | null;
  action: 'unlock' | 'gate-next' | 'gate-begin';
  last: boolean;
}

export function gateStep(kind: string, index: number): GateStep | null {
  if (kind === 'lock') return { card: null, action: 'unlock', last: true };
  if (kind !== 'onboarding') return null;
  const max = GATE_CARDS.length - 1;
  const i = Math.min(Math.max(Math.trunc(Number.isFinite(index) ? index : 0), 0), max);
  const last = i === max;
  return { card: GATE_CARDS[i]!, action: last ? 'gate-begin' : 'gate-next', last };
}

// The unlock is offered once something other than blanks was typed.
export function unlockAllowed(passphrase: string, unlocking: boolean): boolean {
  return !unlocking && passphrase.trim() !== '';
}
