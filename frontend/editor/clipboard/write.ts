// Writing to the system clipboard: through the shell's clipboard first (HTML
// with its plain-text alternative, else plain text), then the web clipboard.
// Answers whether a write succeeded; never throws.
import { host } from '../../shell/host';

export async function writeClipboard(text: unknown, html?: string | null): Promise<boolean> {
  if (typeof text !== 'string') return false;
  const withHtml = typeof html === 'string' && html !== '';
  const bridge = host();
  if (bridge) {
    try {
      if (withHtml) await bridge.clipboard.writeHtml(html, text);
      else await bridge.clipboard.writeText(text);
      return true;
    } catch (e) {
      console.warn('clipboard: plugin write failed, falling back', e);
    }
  }
  try {
    const clip = typeof navigator === 'undefined' ? undefined : navigator.clipboard;
    if (!clip) throw new Error('no web clipboard');
    if (withHtml && typeof ClipboardItem !== 'undefined' && typeof clip.write === 'function') {
      await clip.write([
        new ClipboardItem({
          'text/plain': new Blob([text], { type: 'text/plain' }),
          'text/html': new Blob([html], { type: 'text/html' }),
        }),
      ]);
    } else {
      await clip.writeText(text);
    }
    return true;
  } catch (e) {
    console.warn('clipboard: web write failed', e);
    return false;
  }
}

// The start of every URL the shell's asset conversion makes, or null
// outside the shell.
export function assetUrlPrefix(): string | null {
  try {
    const p = host()?.convertFileSrc('') ?? '';
    return p ? p : null;
  } catch {
    return null;
  }
}

export function isAssetUrl(src: string, prefix: string | null = assetUrlPrefix()): boolean {
  if (!prefix || !src.startsWith(prefix)) return false;
  // Nothing may climb out of the folders the asset scheme serves.
  const rest = src.slice(prefix.length);
  let decoded: string;
  try {
    decoded = decodeURIComponent(rest);
  } catch {
    return false;
  }
  return !decoded.split(/[\\/]/).includes('..');
}
