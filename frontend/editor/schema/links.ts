// Which hrefs a link may carry, however it arrives (typed, pasted, stored)
// and when it is rendered: only these schemes ever reach an anchor.
const ALLOWED = new Set(['http:', 'https:', 'mailto:', 'quorvel:']);

export function isAllowedHref(href: unknown): boolean {
  return safeHref(href) !== null;
}

/** The href when its scheme is allowed, else null. Relative or scheme-less text is refused. */
export function safeHref(href: unknown): string | null {
  if (typeof href !== 'string') return null;
  // Browsers drop control characters and blanks around and inside the
  // scheme before resolving ("java\tscript:"), so judge the text they would.
  const cleaned = href.replace(/[\u0000-\u0020\u007f-\u009f]/g, '');
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(cleaned);
  if (!m) return null;
  if (!ALLOWED.has(m[1]!.toLowerCase() + ':')) return null;
  return href.trim();
}
