// Pasted HTML reduced to what the page document can hold. The HTML is
// parsed into an inert document (nothing loads, nothing runs), then walked
// with an explicit stack, so any depth of nesting is safe: elements outside
// the allow-list give way to their children, comments go, attributes not
// allowed for their tag go, links keep only allowed schemes, and images
// stay only when they point at this app's own asset URLs (others leave
// their alt text).
import { safeHref } from '../schema/links';

const TAGS = new Set([
  'p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'b', 'em', 'i', 's', 'u', 'code', 'a', 'br',
  'ul', 'ol', 'li', 'blockquote', 'hr', 'pre', 'img', 'span', 'div', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
]);
const BLOCKS = new Set(['p', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'blockquote', 'hr', 'pre', 'table', 'div']);
const ATTRS: Record<string, ReadonlySet<string>> = {
  a: new Set(['href', 'title']),
  img: new Set(['src', 'alt']),
  ul: new Set(['data-type', 'data-list', 'data-start']),
  ol: new Set(['data-type', 'data-list', 'data-start', 'start']),
  li: new Set(['data-type', 'data-marker', 'data-checked']),
  div: new Set(['data-type']),
  th: new Set(['colspan', 'rowspan', 'colwidth']),
  td: new Set(['colspan', 'rowspan', 'colwidth']),
};
const NONE: ReadonlySet<string> = new Set();

export function allowedAttrs(tag: string): ReadonlySet<string> {
  return ATTRS[tag] ?? NONE;
}

export function isAllowedTag(tag: string): boolean {
  return TAGS.has(tag);
}

export interface AllowListOptions {
  isAssetUrl(src: string): boolean;
  parse?: (html: string) => Document;
}

export function reducePastedHtml(html: string, opts: AllowListOptions): string | null {
  let doc: Document;
  try {
    doc = opts.parse ? opts.parse(html) : new DOMParser().parseFromString(html, 'text/html');
  } catch {
    return null;
  }
  const body = doc.body;
  if (!body) return null;
  walk(body, doc, opts);
  const hasContent = body.childNodes.length > 0 && (body.textContent?.trim() !== '' || body.querySelector('img,hr,br,table'));
  if (hasContent && ![...body.children].some((el) => BLOCKS.has(el.tagName.toLowerCase()))) {
    const p = doc.createElement('p');
    while (body.firstChild) p.appendChild(body.firstChild);
    body.appendChild(p);
  }
  const out = body.innerHTML.trim();
  return out ? out : null;
}

function walk(root: HTMLElement, doc: Document, opts: AllowListOptions): void {
  const stack: Node[] = [...root.childNodes].reverse();
  while (stack.length) {
    const node = stack.pop()!;
    if (node.nodeType === Node.COMMENT_NODE || node.nodeType === Node.PROCESSING_INSTRUCTION_NODE) {
      node.parentNode?.removeChild(node);
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    const el = node as Element;
    const tag = el.tagName.toLowerCase();
    const parent = el.parentNode;
    if (!parent) continue;
    if (!TAGS.has(tag) || el.namespaceURI !== 'http://www.w3.org/1999/xhtml') {
      // Children take its place and are checked in turn. Elements whose
      // content is not text for the reader go whole.
      if (tag === 'script' || tag === 'style' || tag === 'template' || tag === 'noscript' || tag === 'iframe' || tag === 'object') {
        parent.removeChild(el);
        continue;
      }
      const kids = [...el.childNodes];
      for (const k of kids) parent.insertBefore(k, el);
      parent.removeChild(el);
      for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]!);
      continue;
    }
    // A plain wrapper around one element says nothing: deep chains of them
    // collapse here, so the editor's parser never sees them.
    if ((tag === 'div' || tag === 'span') && !el.hasAttribute('data-type') && el.childNodes.length === 1 && el.firstChild!.nodeType === Node.ELEMENT_NODE) {
      const only = el.firstChild!;
      parent.replaceChild(only, el);
      stack.push(only);
      continue;
    }
    const keep = allowedAttrs(tag);
    for (const name of el.getAttributeNames()) if (!keep.has(name)) el.removeAttribute(name);
    if (tag === 'a') {
      const href = el.getAttribute('href');
      if (href !== null) {
        const safe = safeHref(href);
        if (safe) el.setAttribute('href', safe);
        else el.removeAttribute('href');
      }
    }
    if (tag === 'img') {
      const src = el.getAttribute('src');
      if (!src || !opts.isAssetUrl(src)) {
        const alt = el.getAttribute('alt')?.trim() ?? '';
        if (alt) parent.insertBefore(doc.createTextNode(alt), el);
        parent.removeChild(el);
        continue;
      }
    }
    const kids = el.childNodes;
    for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]!);
  }
}
