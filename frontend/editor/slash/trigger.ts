// The suggestion match, looked for only when the trigger character is in the
// text before the caret: without it there is no match, and the common key
// (plain typing) skips building and running the match's expressions.
import { findSuggestionMatch, type Trigger, type SuggestionMatch } from '@tiptap/suggestion';

export function matchNearTrigger(t: Trigger): SuggestionMatch {
  const before = t.$position.nodeBefore;
  if (!before?.isText || !before.text?.includes(t.char)) return null;
  return findSuggestionMatch(t);
}
