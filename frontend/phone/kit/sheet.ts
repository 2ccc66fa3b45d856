// Sheet detents and the one-sheet-at-a-time slot shared by every phone
// sheet on the page.

export type Detent = 'dismissed' | 'half' | 'full';
export const DETENTS: readonly Detent[] = ['dismissed', 'half', 'full'];
export const DETENT_FRACTION: Record<Exclude<Detent, 'dismissed'>, number> = { half: 0.5, full: 0.92 };
export const SHEET_FLING_SPEED = 2;
export const SHEET_STEP_SPEED = 0.5;

// Height of a detent in pixels, kept below the top safe area.
export function detentPx(detent: Detent, appHeight: number, safeTop: number): number {
  if (detent === 'dismissed') return 0;
  const top = Number.isFinite(safeTop) ? safeTop : 0;
  const h = Math.min(appHeight * DETENT_FRACTION[detent], appHeight - top);
  return Math.max(0, h);
}

export interface DragRelease {
  from: Exclude<Detent, 'dismissed'>;
  dy: number; // downward travel, px
  velocityY: number; // px/ms, downward positive
  heights: { half: number; full: number };
}

// The detent a released drag lands on.
export function releaseDetent(r: DragRelease): Detent {
  const at = DETENTS.indexOf(r.from);
  if (r.velocityY > SHEET_FLING_SPEED) return 'dismissed';
  if (r.velocityY > SHEET_STEP_SPEED) return DETENTS[at - 1]!;
  if (r.velocityY < -SHEET_STEP_SPEED) return DETENTS[Math.min(at + 1, DETENTS.length - 1)]!;
  const target = r.heights[r.from] - r.dy;
  const candidates: [Detent, number][] = [
    ['dismissed', 0],
    ['half', r.heights.half],
    ['full', r.heights.full],
  ];
  let best = candidates[0]!;
  for (const c of candidates) if (Math.abs(c[1] - target) < Math.abs(best[1] - target)) best = c;
  return best[0];
}

// Only one phone sheet shows at a time: showing another tag dismisses the
// shown one first.
export class SheetSlot {
  private shown: { tag: string; dismiss: () => void; token: object } | null = null;

  show(tag: string, dismiss: () => void): object {
    const prior = this.shown;
    if (prior && prior.tag !== tag) {
      this.shown = null;
      try {
        prior.dismiss();
      } catch {
        // the new sheet shows all the same
      }
    }
    const token = {};
    this.shown = { tag, dismiss, token };
    return token;
  }

  hide(token: object): void {
    if (this.shown?.token === token) this.shown = null;
  }

  get tag(): string | null {
    return this.shown?.tag ?? null;
  }
}

export const sheetSlot = new SheetSlot();
