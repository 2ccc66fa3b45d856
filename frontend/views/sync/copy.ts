// Copying from the sync screens. The recovery phrase goes through the
// shell's secret copy (hidden from clipboard histories, cleared after a
// minute); everything else is plain text. A failure is only logged.
import { host } from '../../shell/host';

export async function copyText(text: string, secret = false): Promise<boolean> {
  try {
    const clip = host()?.clipboard;
    if (clip) await (secret ? clip.writeSecret(text) : clip.writeText(text));
    else await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    console.error('copy failed:', e);
    return false;
  }
}
