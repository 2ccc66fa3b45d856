// What the paste, drop and pin helpers need of the editor core. They take
// these narrow views, not the core itself, so the core can import them
// without the helpers importing it back.
import type { Editor } from '@tiptap/core';
import type { SaveOutcome } from '../persist/queue';

// The file and clipboard helpers: the page, the editor, and a way to tell
// the user.
export interface EditorPort {
  currentPageId(): string | null;
  getEditor(): Editor | null;
  isReadOnly(): boolean;
  notice(message: string): void;
}

// The pin helpers: the page and its trail, and the save a new pin asks for.
export interface PinPort {
  currentPageId(): string | null;
  getEditor(): Editor | null;
  lineageId(): string | null;
  addPinnedContent(text: string): void;
  savePinned(): Promise<SaveOutcome | null>;
  onPinCreated(): void;
}
