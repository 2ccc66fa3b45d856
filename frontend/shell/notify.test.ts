import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeWindow, type FakeBridge } from './testing';
import { NOTIFY_RATIONALE, softNotify } from './notify';

let bridge: FakeBridge;
let w: Record<string, unknown>;
let sent: unknown[];
let requested: number;

function permissions(granted: boolean, answer: string) {
  (w.__QUORVEL__ as Record<string, unknown>).notification = {
    isPermissionGranted: async () => granted,
    requestPermission: async () => {
      requested += 1;
      return answer;
    },
    sendNotification: async (n: unknown) => sent.push(n),
  };
}

beforeEach(() => {
  ({ bridge, window: w } = installFakeWindow() as unknown as { bridge: FakeBridge; window: Record<string, unknown> });
  sent = [];
  requested = 0;
});

describe('soft notifications', () => {
  it('sends at once when permission is granted', async () => {
    permissions(true, 'granted');
    await softNotify('quorvel', 'backup saved', () => {
      throw new Error('no question expected');
    });
    expect(sent).toEqual([{ title: 'quorvel', body: 'backup saved' }]);
  });

  it('asks once with the reason, stores that it asked, and stops when declined', async () => {
    permissions(false, 'granted');
    bridge.answers.set('get_setting', () => null);
    const asked: string[] = [];
    await softNotify('quorvel', 'x', (t) => (asked.push(t), false));
    expect(asked).toEqual([NOTIFY_RATIONALE]);
    expect(bridge.calls.find((c) => c.cmd === 'set_setting')?.args).toEqual({ key: 'notif_rationale_seen', value: 'true' });
    expect(requested).toBe(0);
    expect(sent).toEqual([]);
  });

  it('does not ask again, and sends only when the system grants it', async () => {
    bridge.answers.set('get_setting', () => 'true');
    permissions(false, 'denied');
    await softNotify('quorvel', 'x', () => {
      throw new Error('no question expected');
    });
    expect(requested).toBe(1);
    expect(sent).toEqual([]);
    permissions(false, 'granted');
    await softNotify('quorvel', 'y');
    expect(sent).toEqual([{ title: 'quorvel', body: 'y' }]);
  });

  it('swallows every failure', async () => {
    (w.__QUORVEL__ as Record<string, unknown>).notification = {
      isPermissionGranted: async () => {
        throw 'no daemon';
      },
    };
    await expect(softNotify('a', 'b')).resolves.toBeUndefined();
  });
});
