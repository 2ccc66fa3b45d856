// The platform profile, taken once when the phone layout mounts: which
// operating system the page runs on and the two switches that depend on it.

export type Os = 'android' | 'ios' | null;
export type ProfileName = 'default' | 'android' | 'ios';

export interface PlatformProfile {
  name: ProfileName;
  os: Os;
  web: boolean;
  // The swipe from the left edge pops the stack (Android has its own back).
  edgeBackArmed: boolean;
  // The settings offer the one-archive export.
  exportZip: boolean;
}

export function detectOs(userAgent: string): Os {
  if (/\bAndroid\b/.test(userAgent)) return 'android';
  if (/\b(iPhone|iPad|iPod)\b/.test(userAgent)) return 'ios';
  return null;
}

export function platformProfile(userAgent: string, bridgePresent: boolean): PlatformProfile {
  const os = detectOs(userAgent);
  const web = !bridgePresent;
  const name: ProfileName = web || os === null ? 'default' : os;
  return { name, os, web, edgeBackArmed: name !== 'android', exportZip: name === 'android' };
}
