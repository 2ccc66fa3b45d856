import { describe, expect, it } from 'vitest';
import { editorSchema } from '../../editor/schema/extensions';
import { scopedBlock } from './pinning';

const schema = editorSchema();
const text = (t: string) => [{ type: 'text', text: t }];
const item = (t: string) => ({ type: 'listItem', content: [{ type: 'paragraph', content: t ? text(t) : [] }] });
const file = { type: 'attachment', attrs: { kind: 'file', blob_hash: 'a'.repeat(64), filename: 'notes.pdf', mime_type: 'application/pdf', size_bytes: 3 } };

describe('the blocks a pin reads', () => {
  it.each<[string, unknown, ReadonlySet<string>, Record<string, unknown>]>([
    ['a line of text', { type: 'paragraph', content: text('a thought') }, new Set(), { hasContent: true, pinned: false, isBoard: false, text: 'a thought' }],
    ['a blank line', { type: 'paragraph' }, new Set(), { hasContent: false }],
    ['a pinned line', { type: 'paragraph', attrs: { pinId: 'p1' }, content: text('kept') }, new Set(), { pinned: true }],
    ['a line whose pin is gone', { type: 'paragraph', attrs: { pinId: 'p1' }, content: text('kept') }, new Set(['p1']), { pinned: false }],
    ['a titled empty list', { type: 'list', attrs: { blockTitle: 'plans' }, content: [item('')] }, new Set(), { hasContent: true, isBoard: true, title: 'plans' }],
    ['an untitled empty list', { type: 'list', content: [item('')] }, new Set(), { hasContent: false, isBoard: true }],
    ['a list with a pinned item', { type: 'list', content: [{ ...item('x'), attrs: { pinId: 'p2' } }] }, new Set(), { pinned: true }],
    ['a file alone', { type: 'paragraph', content: [file] }, new Set(), { hasContent: true, isAttachment: true, filename: 'notes.pdf' }],
  ])('%s', (_name, json, unpinned, want) => {
    const b = scopedBlock(schema.nodeFromJSON(json), 0, unpinned);
    expect(b).toMatchObject(want);
  });
});
