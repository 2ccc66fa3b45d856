// Rules for files coming into the editor: what counts as an image, the
// names they are stored under, what a drop holds, the size cap checked
// before a file is read, the texts shown for open failures and sizes.
import { hasFailureCode } from '../../shell/call';

export const READ_ONLY_DROP = "an earlier day — read only. files go on today's page.";

// The store's cap (exactly this many bytes is still accepted).
export const ATTACH_CAP = 104857600;

const IMAGE_MIMES: Record<string, string> = {
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
  'image/avif': 'avif',
  'image/svg+xml': 'svg',
};
const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'svg']);

export interface FileLike {
  name: string;
  type: string;
  size: number;
}

// The text after the last "." (not a leading one), lower case; "" when none.
export function extensionOf(name: string): string {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i + 1).toLowerCase() : '';
}

export function isImageFile(f: { name: string; type?: string | null }): boolean {
  const mime = (f.type ?? '').toLowerCase();
  if (mime) return mime in IMAGE_MIMES;
  return IMAGE_EXTS.has(extensionOf(f.name));
}

export function imageFileName(name: string, mime: string | null | undefined): string {
  const base = name.trim() || 'pasted image';
  if (IMAGE_EXTS.has(extensionOf(base))) return base;
  const ext = IMAGE_MIMES[(mime ?? '').toLowerCase()];
  return ext ? `${base}.${ext}` : base;
}

export interface DropItem<F> {
  kind: 'image' | 'file';
  name: string;
  file: F;
}
export type DropPlan<F> = { refusal: string } | { items: DropItem<F>[] } | null;

export function dropPlan<F extends { name: string; type: string }>(files: readonly F[], readonly: boolean): DropPlan<F> {
  if (!files.length) return null;
  if (readonly) return { refusal: READ_ONLY_DROP };
  return {
    items: files.map((file) =>
      isImageFile(file)
        ? { kind: 'image' as const, name: imageFileName(file.name, file.type), file }
        : { kind: 'file' as const, name: file.name.trim() || 'dropped file', file },
    ),
  };
}

export function dragCarriesFiles(types: readonly string[]): boolean {
  return types.includes('Files') || types.includes('text/uri-list');
}

// The local paths named by the `file://` URLs of a drag.
export function fileUrlsFromDrag(getData: (type: string) => string): string[] {
  let text = getData('text/uri-list') || getData('text/plain');
  if (!text) {
    const html = getData('text/html');
    if (html) {
      const found = new Set<string>();
      for (const m of html.matchAll(/file:\/\/[^"'\s<>]+/gi)) found.add(m[0].replace(/&amp;/g, '&'));
      text = [...found].join('\n');
    }
  }
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#') || !/^file:\/\//i.test(line)) continue;
    try {
      const path = decodeURIComponent(new URL(line).pathname);
      if (path) out.push(path);
    } catch {
      // not a URL: skipped
    }
  }
  return out;
}

// The store's refusal for a file above the cap, before anything is read.
export function capRefusal(size: number): string | null {
  return size > ATTACH_CAP ? `file is ${size} bytes; v0.4 caps attachments at ${ATTACH_CAP}` : null;
}

export function sizeText(bytes: number): string {
  const k = 1024;
  if (bytes < k) return `${bytes} B`;
  if (bytes < k * k) return `${(bytes / k).toFixed(1)} KB`;
  if (bytes < k * k * k) return `${(bytes / (k * k)).toFixed(1)} MB`;
  return `${(bytes / (k * k * k)).toFixed(2)} GB`;
}

// An open's own failures are worded for the user and shown as they came;
// anything else gets the plain sentence.
export function openFailureText(error: unknown): string {
  if (hasFailureCode(error, 'attachment_open_failed')) return String(error).trim();
  return 'could not open this file — the original may be missing or unreadable.';
}

// An image view looks its source up again on a fetch or pull event only
// while it is an image with a hash, not drawn, and not known to be broken.
export function shouldLookUpAgain(v: {
  kind: string;
  blobHash: string | null | undefined;
  drawn: boolean;
  failedHash: string | null;
}): boolean {
  return v.kind === 'image' && !!v.blobHash && !v.drawn && v.blobHash !== v.failedHash;
}

export interface StoredAttachment {
  blob_hash: string;
  filename: string;
  mime_type: string | null;
  size_bytes: number;
  sync: boolean;
  created_at: string | null;
}

// The node attributes for a stored attachment.
export function attachmentAttrs(dto: StoredAttachment, kind: 'image' | 'file'): Record<string, unknown> {
  const attrs: Record<string, unknown> = {
    kind,
    blob_hash: dto.blob_hash,
    filename: dto.filename,
    mime_type: dto.mime_type ?? null,
    size_bytes: typeof dto.size_bytes === 'number' ? dto.size_bytes : 0,
    sync: dto.sync === true,
    created_at: dto.created_at ?? null,
  };
  if (kind === 'image') attrs.display = 'block';
  return attrs;
}

export function readStoredAttachment(v: unknown): StoredAttachment | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.blob_hash !== 'string' || !/^[0-9a-f]{64}$/.test(o.blob_hash)) return null;
  return {
    blob_hash: o.blob_hash,
    filename: typeof o.filename === 'string' ? o.filename : '',
    mime_type: typeof o.mime_type === 'string' ? o.mime_type : null,
    size_bytes: typeof o.size_bytes === 'number' ? o.size_bytes : 0,
    sync: o.sync === true,
    created_at: typeof o.created_at === 'string' ? o.created_at : null,
  };
}
