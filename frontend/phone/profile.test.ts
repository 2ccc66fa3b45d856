import { describe, expect, it } from 'vitest';
import { platformProfile } from './profile';

const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/126 Mobile Safari/537.36';
const IPHONE = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';

describe('platformProfile', () => {
  it.each([
    ['android in the shell', ANDROID, true, 'android', 'android', false, true],
    ['android on the web', ANDROID, false, 'default', 'android', true, false],
    ['iphone in the shell', IPHONE, true, 'ios', 'ios', true, false],
    ['desktop linux shell', LINUX, true, 'default', null, true, false],
    ['word only: "Androidish" is no android', 'Androidish/1.0', true, 'default', null, true, false],
    ['word only: "iPadOS" is no ios', 'iPadOS-like', true, 'default', null, true, false],
  ])('%s', (_n, ua, bridge, name, os, edgeBack, zip) => {
    const p = platformProfile(ua, bridge);
    expect(p.os).toBe(os);
    expect({ edgeBackArmed: p.edgeBackArmed, exportZip: p.exportZip }).toEqual({ edgeBackArmed: edgeBack, exportZip: zip });
    expect(p.name).toBe(name);
  });
});
