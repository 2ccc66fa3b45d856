// Block ids: random ones for new blocks, derived ones for stored documents
// that arrive without ids (so every device gives them the same ids), and the
// assignment pass that gives each id-bearing node a unique id.
import { cyrb53 } from './cyrb53';
import { ID_TYPES } from '../schema/names';
import { cloneJSON, type NodeJSON } from '../schema/json';

const ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';
export const BLOCK_ID_LENGTH = 12;

export type RandomBytes = (n: number) => Uint8Array;
const cryptoBytes: RandomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

/** 12 characters of [0-9a-z]; bytes >= 252 are skipped so every character is equally likely. */
export function randomBlockId(bytes: RandomBytes = cryptoBytes): string {
  let out = '';
  while (out.length < BLOCK_ID_LENGTH) {
    for (const b of bytes(24)) {
      if (b >= 252) continue;
      out += ALPHABET[b % 36];
      if (out.length === BLOCK_ID_LENGTH) break;
    }
  }
  return out;
}

export function derivedKey(pageId: string, path: readonly number[], attempt = 0): string {
  return `${pageId}:${path.join('.')}${attempt > 0 ? `#${attempt}` : ''}`;
}

export function derivedBlockId(pageId: string, path: readonly number[], attempt = 0): string {
  return 'd' + cyrb53(derivedKey(pageId, path, attempt)).toString(36);
}

/** One id-bearing node found by a walk. */
export interface IdEntry {
  path: number[];
  pos: number;
  id: string | null;
  empty: boolean;
}

/** How a new id is made for an entry: attempt 0, 1, 2, ... until unused. */
export type IdMaker = (entry: IdEntry, attempt: number) => string;

export function derivedMaker(pageId: string): IdMaker {
  return (e, attempt) => derivedBlockId(pageId, e.path, attempt);
}

export function randomMaker(bytes?: RandomBytes): IdMaker {
  return () => randomBlockId(bytes);
}

/**
 * Which entries need a new id, and which id each gets. `prefer` gives, for a
 * duplicated id, the position of the node that should keep it (or none).
 * Answers entry index -> new id, for the entries that change only.
 */
export function planIds(
  entries: readonly IdEntry[],
  make: IdMaker,
  prefer?: (id: string) => number | null | undefined,
): Map<number, string> {
  const byId = new Map<string, number[]>();
  entries.forEach((e, i) => {
    if (e.id === null) return;
    const list = byId.get(e.id);
    if (list) list.push(i);
    else byId.set(e.id, [i]);
  });
  const keepers = new Set<number>();
  for (const [id, list] of byId) {
    if (list.length === 1) {
      keepers.add(list[0]!);
      continue;
    }
    const at = prefer ? prefer(id) : null;
    let keeper: number | undefined;
    if (at !== null && at !== undefined) {
      keeper = list.find((i) => entries[i]!.pos === at);
      if (keeper !== undefined && entries[keeper]!.empty) {
        keeper = list.find((i) => !entries[i]!.empty) ?? keeper;
      }
    }
    keepers.add(keeper ?? list[0]!);
  }
  const used = new Set(byId.keys());
  const plan = new Map<number, string>();
  entries.forEach((e, i) => {
    if (keepers.has(i)) return;
    for (let attempt = 0; ; attempt++) {
      const id = make(e, attempt);
      if (!used.has(id)) {
        used.add(id);
        plan.set(i, id);
        break;
      }
    }
  });
  return plan;
}

function idOf(node: NodeJSON): string | null {
  const v = node.attrs?.blockId;
  return typeof v === 'string' && v !== '' ? v : null;
}

/** JSON walk: every content array is descended into; pos is the document-order index. */
export function jsonIdEntries(doc: NodeJSON): { entries: IdEntry[]; nodes: NodeJSON[] } {
  const entries: IdEntry[] = [];
  const nodes: NodeJSON[] = [];
  const stack: { node: NodeJSON; path: number[] }[] = [];
  const top = doc.content ?? [];
  for (let i = top.length - 1; i >= 0; i--) stack.push({ node: top[i]!, path: [i] });
  while (stack.length) {
    const { node, path } = stack.pop()!;
    if (!node || typeof node !== 'object') continue;
    if (ID_TYPES.has(node.type)) {
      entries.push({ path, pos: entries.length, id: idOf(node), empty: !node.content || node.content.length === 0 });
      nodes.push(node);
    }
    const kids = Array.isArray(node.content) ? node.content : [];
    for (let i = kids.length - 1; i >= 0; i--) stack.push({ node: kids[i]!, path: [...path, i] });
  }
  return { entries, nodes };
}

/** A copy of `doc` with ids assigned by `make` (no prefer rule). */
export function assignIdsJSON<T extends NodeJSON>(doc: T, make: IdMaker): T {
  const copy = cloneJSON(doc);
  const { entries, nodes } = jsonIdEntries(copy);
  for (const [i, id] of planIds(entries, make)) {
    const node = nodes[i]!;
    node.attrs = { ...(node.attrs ?? {}), blockId: id };
  }
  return copy;
}

/** The derived-id fill: run on every stored document before it reaches the page editor. */
export function fillDerivedIds<T extends NodeJSON>(doc: T, pageId: string): T {
  return assignIdsJSON(doc, derivedMaker(pageId));
}

/** Removes `blockId` everywhere in a JSON tree (a copy). */
export function stripBlockIds<T extends NodeJSON>(doc: T): T {
  const copy = cloneJSON(doc);
  const stack: NodeJSON[] = [copy];
  while (stack.length) {
    const n = stack.pop()!;
    if (n.attrs && 'blockId' in n.attrs) n.attrs.blockId = null;
    if (Array.isArray(n.content)) stack.push(...n.content);
  }
  return copy;
}
