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
