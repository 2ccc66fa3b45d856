// The block sheets' facts for one block of the open page, read through the
// context: the page screen asks these before it opens a sheet (a sheet with
// nothing to offer does not open), the sheets draw their rows from them.
import { journal } from '../../../shell/journal/store.svelte';
import type { Pin } from '../../../views/pins/model';
import type { PhoneSheetContext, SheetBlock } from './context';
import { actionRows, phoneBlockActions, turnIntoRows, type ActionRow, type TurnRow } from './sheetRules';
import { blockAt, blockJSON } from './sheetEditor';

export function turnRowsFor(ctx: PhoneSheetContext, block: SheetBlock): TurnRow[] {
  const editor = ctx.core()?.getEditor();
  if (!editor) return [];
  return turnIntoRows(blockJSON(editor, block.pos), ctx.page()?.writable ?? false);
}

export function actionRowsFor(ctx: PhoneSheetContext, block: SheetBlock): ActionRow[] {
  const editor = ctx.core()?.getEditor();
  const b = editor ? blockAt(editor, block.pos) : null;
  if (!editor || !b) return [];
  const pinId = typeof b.node.attrs.pinId === 'string' && b.node.attrs.pinId ? (b.node.attrs.pinId as string) : null;
  return actionRows(
    phoneBlockActions({
      isBoard: b.facts.isBoard,
      hasTitleSlot: b.facts.hasTitleSlot,
      isEmpty: b.facts.canInsert && !b.facts.hasContent,
      hasContent: b.facts.hasContent,
      canConvert: turnRowsFor(ctx, block).length > 0,
      pinId,
      unpinned: ctx.unpinnedIds(),
      writable: ctx.page()?.writable ?? false,
      proposes: b.facts.hasContent && ctx.canPinBlock(block),
    }),
  );
}

/** The pin among every pin (everywhere and of every trail), or null when none has that id. */
export async function findPin(pinId: string): Promise<Pin | null> {
  const own = ((await journal.loadPins(null)) ?? []) as Pin[];
  const hit = own.find((p) => p.id === pinId);
  if (hit) return hit;
  const trails = (await journal.loadTrails()) ?? [];
  for (const t of trails) {
    const p = (((await journal.loadPins(t.id)) ?? []) as Pin[]).find((x) => x.id === pinId);
    if (p) return p;
  }
  return null;
}
