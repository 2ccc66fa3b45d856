// Shapes the kit's components hand to their users.
import type { Gesture, Owner } from '../gesture';

export interface GestureReport {
  owner: Owner;
  gesture: Gesture['kind'];
  velocityX: number;
  velocityY: number;
  dx: number;
  dy: number;
}

export interface Scroller {
  bounds(): DOMRect;
  scrollBy(dy: number): void;
}

export interface ScrollState {
  scrollTop: number;
  atTop: boolean;
  atBottom: boolean;
}

export interface NavAction {
  id: string;
  label: string;
  onPress: () => void;
}
