// The names the folder export gives what it writes. Letters, marks and
// digits of every script stay as typed (composed, so a name reads the same on
// every system); only what common file systems refuse or treat specially is
// changed, and a name Windows reserves for a device never stands alone.

// CON, PRN, AUX, NUL, COM1–9 and LPT1–9 (with the superscript digits Windows
// counts too), whatever follows a dot and in any case.
const WINDOWS_DEVICE = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³])$/i;

/** Whether Windows treats the name (before its first dot) as a device. */
export function isWindowsDevice(name: string): boolean {
  return WINDOWS_DEVICE.test(name.split('.')[0]!.trimEnd());
}

/**
 * A trail's folder name before clashes are settled ("" when nothing is left):
 * lower case, each run of anything but letters, marks, digits and "-" one
 * "-", at most 60 characters. A device name is left to the caller, which
 * tells it apart as it tells clashes apart.
 */
export function folderSlug(name: string): string {
  const slug = String(name ?? '')
    .normalize('NFC')
    .toLowerCase()
    .replace(/[^\p{L}\p{M}\p{N}-]+/gu, '-')
    .replace(/^-+|-+$/g, '');
  return [...slug].slice(0, 60).join('');
}

// Refused on Windows or by every system, or invisible: controls, the path
// separators and the characters Windows reserves.
const UNSAFE = /[\u0000-\u001f\u007f-\u009f<>:"/\\|?*]+/g;
// File names stay well inside the 255 bytes most file systems allow.
const MAX_BYTES = 200;
const utf8Length = (s: string) => new TextEncoder().encode(s).length;

/**
 * A file name from what the user called the file: unsafe runs become "-",
 * leading dots and blanks go (no hidden file), trailing dots and blanks go
 * (Windows drops them), a device name gets "_" after it, and a long name is
 * cut, keeping its extension. `fallback` when nothing is left.
 */
export function safeFileName(name: string | null | undefined, fallback: string): string {
  const given = String(name ?? '')
    .normalize('NFC')
    .replace(UNSAFE, '-')
    .replace(/^[\s.]+/u, '')
    .replace(/[\s.]+$/u, '');
  if (given === '') return fallback;
  const dot = given.lastIndexOf('.');
  let stem = dot > 0 && given.length - dot <= 16 ? given.slice(0, dot) : given;
  const ext = given.slice(stem.length);
  if (isWindowsDevice(stem)) stem = stem.replace(/^[^.\s]*/, (device) => device + '_');
  // Cut by characters, never inside one, until the bytes fit.
  // (every character takes at least one byte, so no more than MAX_BYTES can fit)
  const chars = [...stem].slice(0, MAX_BYTES);
  while (chars.length > 1 && utf8Length(chars.join('') + ext) > MAX_BYTES) chars.pop();
  return chars.join('').replace(/[\s.]+$/u, '') + ext;
}

/** The name a file attachment gets in the export's files folder. */
export function exportFileName(blobHash: string, filename: string | null | undefined): string {
  return `${blobHash.slice(0, 8)}-${safeFileName(filename, 'file')}`;
}

/** The relative link from a page file `depth` folders deep to an exported file. */
export function fileLink(name: string, depth: number): string {
  const up = '../'.repeat(Math.max(1, Math.floor(depth) || 1));
  return up + 'files/' + encodeURIComponent(name).replace(/\(/g, '%28').replace(/\)/g, '%29');
}
