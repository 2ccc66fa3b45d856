// Records one finger or pointer from press to release. Chromium cancels a
// touch pointer as soon as the page pans, so touches are read from touch
// events and only mouse and pen from pointer events.
import type { Point } from '../gesture';

export class GestureRecorder {
  points: Point[] = [];
  private pointerId: number | null = null;
  private touchId: number | null = null;

  get active(): boolean {
    return this.pointerId !== null || this.touchId !== null;
  }

  // `touchToo` for elements whose touch-action keeps the pointer stream.
  pointerDown(e: PointerEvent, touchToo = false): boolean {
    if ((e.pointerType === 'touch' && !touchToo) || this.active) return false;
    this.pointerId = e.pointerId;
    this.points = [{ x: e.clientX, y: e.clientY, t: e.timeStamp }];
    return true;
  }
  pointerMove(e: PointerEvent): boolean {
    if (e.pointerId !== this.pointerId) return false;
    this.points.push({ x: e.clientX, y: e.clientY, t: e.timeStamp });
    return true;
  }
  // Answers the points when this pointer ended, else null.
  pointerUp(e: PointerEvent): Point[] | null {
    if (e.pointerId !== this.pointerId) return null;
    this.points.push({ x: e.clientX, y: e.clientY, t: e.timeStamp });
    this.pointerId = null;
    return this.points;
  }
  pointerCancel(e: PointerEvent): boolean {
    if (e.pointerId !== this.pointerId) return false;
    this.reset();
    return true;
  }

  touchStart(e: TouchEvent): boolean {
    const t = e.changedTouches[0];
    if (!t || this.active) return false;
    this.touchId = t.identifier;
    this.points = [{ x: t.clientX, y: t.clientY, t: e.timeStamp }];
    return true;
  }
  touchMove(e: TouchEvent): boolean {
    const t = this.mine(e);
    if (!t) return false;
    this.points.push({ x: t.clientX, y: t.clientY, t: e.timeStamp });
    return true;
  }
  touchEnd(e: TouchEvent): Point[] | null {
    const t = this.mine(e);
    if (!t) return null;
    this.points.push({ x: t.clientX, y: t.clientY, t: e.timeStamp });
    this.touchId = null;
    return this.points;
  }
  touchCancel(e: TouchEvent): boolean {
    if (!this.mine(e)) return false;
    this.reset();
    return true;
  }

  reset(): void {
    this.pointerId = null;
    this.touchId = null;
    this.points = [];
  }

  private mine(e: TouchEvent): Touch | null {
    if (this.touchId === null) return null;
    for (const t of Array.from(e.changedTouches)) if (t.identifier === this.touchId) return t;
    return null;
  }
}
