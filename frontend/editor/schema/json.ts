// The editor framework's JSON form of a document, as stored in content_json.

export interface MarkJSON {
  type: string;
  attrs?: Record<string, unknown>;
}

export interface NodeJSON {
  type: string;
  attrs?: Record<string, unknown>;
  content?: NodeJSON[];
  marks?: MarkJSON[];
  text?: string;
}

export type DocJSON = NodeJSON & { type: 'doc' };

export function emptyDoc(): DocJSON {
  return { type: 'doc', content: [{ type: 'paragraph', attrs: { pinId: null, blockId: null } }] };
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Deep copy of a JSON tree (documents hold only JSON values). */
export function cloneJSON<T>(v: T): T {
  return structuredClone(v);
}

/**
 * The text a document is stored as. A list keeps its start only when it has
 * one, so a list saved before lists had a start is stored byte for byte as
 * it was (and the pin caches taken from it with it). Takes a tree of its own,
 * as the editor's JSON is; attribute objects are replaced, never changed.
 */
export function storedDocText(doc: NodeJSON): string {
  const stack: NodeJSON[] = [doc];
  while (stack.length) {
    const n = stack.pop()!;
    if (n.type === 'list' && n.attrs && n.attrs.start === null) {
      const { start: _s, ...rest } = n.attrs;
      n.attrs = rest;
    }
    if (Array.isArray(n.content)) for (const c of n.content) if (isObject(c)) stack.push(c as unknown as NodeJSON);
  }
  return JSON.stringify(doc);
}
