// Rules of the page's own window chrome and of the desktop layout's touch
// navigation, kept apart from the components that wire them.

export function isMacPlatform(platform: string, userAgent: string): boolean {
  return platform.includes('Mac') || userAgent.includes('Macintosh');
}

export function isMobilePlatform(userAgent: string): boolean {
  return /Android|iPhone|iPad|iPod/i.test(userAgent);
}

export function isLinuxHost(shellPresent: boolean, userAgent: string): boolean {
  return shellPresent && userAgent.includes('Linux') && !userAgent.includes('Android');
}

// The phone layout: allowed unless the labs switch says "false" (not read
// yet counts as off), on a mobile-navigation viewport with a coarse pointer.
export function phoneLayoutOn(tryNewShell: string | null | undefined, mobileNav: boolean, coarse: boolean): boolean {
  if (tryNewShell === undefined) return false;
  const allowed = tryNewShell === null || tryNewShell === 'true';
  return allowed && mobileNav && coarse;
}

export type MinSizeForm = 'phone' | 'desktop';
export const DESKTOP_MIN = { width: 360, height: 480 } as const;

// The minimum size to apply now, or undefined when the last one still holds.
export function minSizeChange(
  linux: boolean,
  phoneLayout: boolean,
  lastApplied: MinSizeForm,
): { form: MinSizeForm; size: { width: number; height: number } | null } | undefined {
  if (!linux) return undefined;
  const form: MinSizeForm = phoneLayout ? 'phone' : 'desktop';
  if (form === lastApplied) return undefined;
  return { form, size: form === 'phone' ? null : { ...DESKTOP_MIN } };
}

export type EdgeAction = 'back' | 'prev' | 'next' | 'create' | null;

export interface EdgeFacts {
  overlayOpen: boolean;
  space: 'page' | 'memory';
  typing: boolean;
  lastPageShown: boolean;
}

export function leftEdgeAction(f: EdgeFacts): EdgeAction {
  if (f.typing) return null;
  if (f.overlayOpen || f.space === 'memory') return 'back';
  return 'prev';
}

export function rightEdgeAction(f: EdgeFacts): EdgeAction {
  if (f.typing || f.overlayOpen || f.space !== 'page') return null;
  return f.lastPageShown ? 'create' : 'next';
}
