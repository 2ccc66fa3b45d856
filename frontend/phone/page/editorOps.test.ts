import { describe, expect, it } from 'vitest';
import { EditorState } from '@tiptap/pm/state';
import { editorSchema } from '../../editor/schema/extensions';
import { liftedKey, liftedPlugin } from './editorOps';

const schema = editorSchema();
const p = (t: string) => ({ type: 'paragraph', content: [{ type: 'text', text: t }] });

function start() {
  const doc = schema.nodeFromJSON({ type: 'doc', content: [p('one'), p('two'), p('three')] });
  return EditorState.create({ doc, plugins: [liftedPlugin()] });
}
const second = (s: EditorState) => s.doc.child(0).nodeSize;

describe('the lifted block', () => {
  it('follows its node through edits before it', () => {
    let s = start();
    s = s.apply(s.tr.setMeta(liftedKey, { pos: second(s) }));
    expect(s.doc.nodeAt(liftedKey.getState(s)!)?.textContent).toBe('two');
    s = s.apply(s.tr.insertText('zero ', 1));
    expect(s.doc.nodeAt(liftedKey.getState(s)!)?.textContent).toBe('two');
    const deco = liftedPlugin().props.decorations!.call({} as never, s);
    expect(deco).not.toBeNull();
  });

  it('is dropped when its node goes, and by an explicit clear', () => {
    let s = start();
    const at = second(s);
    s = s.apply(s.tr.setMeta(liftedKey, { pos: at }));
    s = s.apply(s.tr.delete(at, at + s.doc.nodeAt(at)!.nodeSize));
    expect(liftedKey.getState(s)).toBeNull();
    s = s.apply(s.tr.setMeta(liftedKey, { pos: 0 }));
    s = s.apply(s.tr.setMeta(liftedKey, { pos: null }));
    expect(liftedKey.getState(s)).toBeNull();
  });
});
