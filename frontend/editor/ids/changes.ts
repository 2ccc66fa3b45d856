// Batches that change only text: their steps replace inline content inside
// one text block, or add or remove marks. Such a batch keeps every block
// with its attributes, in order; the rules that look only at blocks (the
// id walk never enters a text block) then answer as before it, and the
// rules that read text need to look again only at the text blocks it wrote.
import type { ResolvedPos } from '@tiptap/pm/model';
import type { Transaction } from '@tiptap/pm/state';
import { AddMarkStep, RemoveMarkStep, ReplaceStep } from '@tiptap/pm/transform';

/** Where each text step wrote, or null when a step did more than change text. */
export function textOnlyChanges(trs: readonly Transaction[]): ResolvedPos[] | null {
  const at: ResolvedPos[] = [];
  for (const tr of trs) {
    for (let i = 0; i < tr.steps.length; i++) {
      const step = tr.steps[i];
      if (step instanceof AddMarkStep || step instanceof RemoveMarkStep) continue;
      if (!(step instanceof ReplaceStep)) return null;
      const { slice, from, to } = step;
      if (slice.openStart !== 0 || slice.openEnd !== 0) return null;
      for (let c = 0; c < slice.content.childCount; c++) if (!slice.content.child(c).isInline) return null;
      const doc = tr.docs[i]!;
      const $from = doc.resolve(from);
      if (!$from.parent.isTextblock || (to !== from && !$from.sameParent(doc.resolve(to)))) return null;
      at.push($from);
    }
  }
  return at;
}

export function keepsIdNodes(trs: readonly Transaction[]): boolean {
  return textOnlyChanges(trs) !== null;
}

/** A text-only batch that wrote nowhere inside a node of `type`. */
export function textOnlyOutside(trs: readonly Transaction[], type: string): boolean {
  const at = textOnlyChanges(trs);
  if (!at) return false;
  for (const $p of at) for (let d = $p.depth; d > 0; d--) if ($p.node(d).type.name === type) return false;
  return true;
}
