// What the frame's controllers share: the state, the editor and its core as
// they are now, and the frame's two measured elements.
import type { Editor } from '@tiptap/core';
import type { EditorCore } from '../core/editorCore';
import type { TopBlock } from './blockOps';
import type { FrameState } from './state.svelte';

export interface FrameHost {
  readonly st: FrameState<TopBlock>;
  editor(): Editor | null;
  core(): EditorCore | null;
  readOnly(): boolean;
  scrollEl(): HTMLElement;
  contentEl(): HTMLElement;
}
