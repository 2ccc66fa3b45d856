// Where an attachment's bytes are: here (a local copy) or away (only on the
// relay and the other devices).
export interface AttachmentRow {
  blob_hash?: unknown;
  has_local?: unknown;
}
export type Place = 'here' | 'away';

export function localityMap(attachments: AttachmentRow[]): Map<string, boolean> {
  const out = new Map<string, boolean>();
  for (const a of attachments) if (typeof a.blob_hash === 'string') out.set(a.blob_hash, a.has_local === true);
  return out;
}

export function locality(hash: string, map: Map<string, boolean>): Place | null {
  const local = map.get(hash);
  return local === undefined ? null : local ? 'here' : 'away';
}

export function withLocality(text: string, place: Place | null): string {
  if (place !== 'away') return text;
  return text ? `${text} — not on this device` : 'not on this device';
}

export function countAway(attachments: AttachmentRow[]): number {
  return attachments.filter((a) => typeof a.blob_hash === 'string' && a.blob_hash !== '' && a.has_local !== true).length;
}
