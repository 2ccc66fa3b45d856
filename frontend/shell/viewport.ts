// The viewport queries every screen shares, followed live or tested once.

export const QUERY = {
  phoneLike: '(max-width: 480px), (orientation: landscape) and (max-height: 480px)',
  narrow: '(max-width: 768px), (orientation: landscape) and (max-height: 480px)',
  coarse: '(pointer: coarse)',
} as const;

export function matches(query: string): boolean {
  try {
    return window.matchMedia(query).matches;
  } catch {
    return false;
  }
}

export interface ViewportFacts {
  phoneLike: boolean;
  narrow: boolean;
  coarse: boolean;
}

export function isMobileNavigation(f: ViewportFacts): boolean {
  return f.phoneLike || (f.coarse && f.narrow);
}

export function viewportFacts(): ViewportFacts {
  return { phoneLike: matches(QUERY.phoneLike), narrow: matches(QUERY.narrow), coarse: matches(QUERY.coarse) };
}

// Calls `listener` with fresh facts whenever one of the queries changes.
export function followViewport(listener: (f: ViewportFacts) => void): () => void {
  const lists: MediaQueryList[] = [];
  const fire = () => listener(viewportFacts());
  try {
    for (const q of Object.values(QUERY)) {
      const mql = window.matchMedia(q);
      mql.addEventListener('change', fire);
      lists.push(mql);
    }
  } catch {
    // no media queries here
  }
  return () => lists.forEach((m) => m.removeEventListener('change', fire));
}

export function isEditable(el: Element | null | undefined): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag === 'INPUT') return true;
  return (el as HTMLElement).isContentEditable === true;
}
