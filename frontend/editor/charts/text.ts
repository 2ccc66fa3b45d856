// What the renderer is handed and what it leaves, as text.

const WORD_JOINER = '\u2060';

/**
 * The diagram text as drawn: a "%%" would start a directive or comment
 * wherever a label puts it, so every one is split by a word joiner. Only
 * at draw time; the stored source and the exported diagram text keep it.
 */
export function drawnDiagramText(text: string): string {
  return text.replace(/%(?=%)/g, '%' + WORD_JOINER);
}

const NAMED: Record<string, string> = { quot: '"', amp: '&', lt: '<', gt: '>', apos: "'", nbsp: '\u00a0' };

/** Entity references the renderer left in label text, read as the characters they name. */
export function decodeEntities(s: string): string {
  return s.replace(/&(#x[0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z]+);/g, (whole, ref: string) => {
    if (ref[0] === '#') {
      const cp = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      return Number.isFinite(cp) && cp > 0 && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff) ? String.fromCodePoint(cp) : whole;
    }
    return NAMED[ref] ?? whole;
  });
}
