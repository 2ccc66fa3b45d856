import { describe, expect, it } from 'vitest';
import { spliceNodeAtPinIdJSON, pinIdsInJSON, stripPinIds, pinRunContent } from './pins';
import type { NodeJSON } from './json';

const p = (text: string, pinId?: string): NodeJSON => ({ type: 'paragraph', attrs: { pinId: pinId ?? null, blockId: null }, content: [{ type: 'text', text }] });
const empty: NodeJSON = { type: 'paragraph' };
const doc = (...content: NodeJSON[]): NodeJSON => ({ type: 'doc', content });
const texts = (n: NodeJSON): string[] => (n.text ? [n.text] : (n.content ?? []).flatMap(texts));

describe('spliceNodeAtPinId on stored JSON', () => {
  const nested = doc(p('a'), { type: 'blockquote', attrs: { pinId: null }, content: [p('h1', 'P')] }, p('mid'), p('h2', 'P'), p('h3', 'P'));
  it.each([
    ['first host replaced, later ones dropped', nested, doc(p('new')), ['a', 'new', 'mid']],
    ['edge empty paragraphs dropped from the content', nested, [empty, p('x'), p('y'), empty], ['a', 'x', 'y', 'mid']],
    ['one node as content', doc(p('h', 'P')), p('one'), ['one']],
  ])('%s', (_n, stored, content, want) => {
    const out = spliceNodeAtPinIdJSON(stored, 'P', content as NodeJSON)!;
    expect(texts(out)).toEqual(want);
    expect(pinIdsInJSON(out)).toEqual(['P']);
    expect(texts(stored)).not.toEqual(want);
  });

  it.each([
    ['no host', doc(p('a')), doc(p('x'))],
    ['no content', nested, doc(empty)],
    ['null content', nested, null],
  ])('nothing changes with %s', (_n, stored, content) => expect(spliceNodeAtPinIdJSON(stored, 'P', content)).toBeNull());

  it('does not descend into a host, and a pinRef is not a host', () => {
    const host: NodeJSON = { type: 'blockquote', attrs: { pinId: 'P' }, content: [p('inner', 'P')] };
    const ref: NodeJSON = { type: 'paragraph', content: [{ type: 'pinRef', attrs: { pinId: 'P', labelSnapshot: 'x' } }] };
    const out = spliceNodeAtPinIdJSON(doc(ref, host), 'P', p('z'))!;
    expect(out.content!.map((n) => n.type)).toEqual(['paragraph', 'paragraph']);
    expect(out.content![0]!.content![0]!.type).toBe('pinRef');
    expect(texts(out)).toEqual(['z']);
  });

  it('stamps every new top node and strips pins except pinRef targets', () => {
    expect(pinRunContent(doc(p('a'), p('b')), 'Q').map((n) => n.attrs!.pinId)).toEqual(['Q', 'Q']);
    const ref: NodeJSON = { type: 'pinRef', attrs: { pinId: 'R' } };
    const stripped = stripPinIds(doc(p('a', 'P'), { type: 'paragraph', content: [ref] }));
    expect(pinIdsInJSON(stripped)).toEqual([]);
    expect(stripped.content![1]!.content![0]!.attrs!.pinId).toBe('R');
  });
});
