// A soft system notification, only inside the shell. Asks the user once,
// with a reason, before the system's own permission prompt. Never throws.
import { host } from './host';
import { get_setting, set_setting } from './commands';

export const NOTIFY_RATIONALE =
  'quorvel will send a soft notification when exports finish or sync needs attention. tap allow when prompted next.';

export async function softNotify(
  title: string,
  body: string,
  ask: (text: string) => boolean = (text) => window.confirm(text),
): Promise<void> {
  try {
    const bridge = host();
    if (!bridge) return;
    const n = bridge.notification;
    if (!(await n.isPermissionGranted())) {
      let seen = false;
      try {
        seen = (await get_setting('notif_rationale_seen')) === 'true';
      } catch {
        seen = false;
      }
      if (!seen) {
        const yes = ask(NOTIFY_RATIONALE);
        try {
          await set_setting('notif_rationale_seen', 'true');
        } catch {
          // asked once is enough even when it could not be stored
        }
        if (!yes) return;
      }
      if ((await n.requestPermission()) !== 'granted') return;
    }
    await n.sendNotification({ title, body });
  } catch {
    // notifications are a courtesy
  }
}
