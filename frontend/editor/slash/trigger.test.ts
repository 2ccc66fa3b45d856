import { describe, expect, it } from 'vitest';
import { findSuggestionMatch } from '@tiptap/suggestion';
import { editorSchema } from '../schema/extensions';
import { matchNearTrigger } from './trigger';

const schema = editorSchema();
const bold = schema.marks.bold!.create();

describe('a suggestion is matched only with its trigger before the caret, as the full match finds it', () => {
  it.each([
    ['plain text', 'the walk took longer', '/'],
    ['a slash command', 'see /tab', '/'],
    ['a slash earlier in the text', 'a/b then more words', '/'],
    ['a mention', 'ask @ann', '@'],
    ['a mention after a space', 'ask @ann and', '@'],
    ['an address', 'mail ann@example.org', '@'],
    ['a trigger alone', '/', '/'],
  ] as const)('%s', (_name, text, char) => {
    const doc = schema.nodes.doc!.create(null, [schema.nodes.paragraph!.create(null, [schema.text('bold', [bold]), schema.text(text)])]);
    for (let pos = 1; pos <= doc.content.size - 1; pos++) {
      for (const allowSpaces of [false, true]) {
        const t = { char, allowSpaces, allowToIncludeChar: false, allowedPrefixes: [' '], startOfLine: false, $position: doc.resolve(pos) };
        expect(matchNearTrigger(t)).toEqual(findSuggestionMatch(t));
      }
    }
  });
});
