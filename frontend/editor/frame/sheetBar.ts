// The "block" sheet with its conversions, and the table bar under the
// caret's table.
import { tick } from 'svelte';
import { focusTitleSlot } from '../blocks/keys';
import type { NodeJSON } from '../schema/json';
import type { BlockAction } from './actions';
import { applyConversion, blockFacts, blockOfElement, canConvert, startSlashIn, type TopBlock } from './blockOps';
import { setChromeClass } from './classes';
import { conversionTargets, type ConvertTarget } from './convert';
import { sheetActions, tableBarPlace } from './rules';
import type { HandlesController } from './handles';
import type { FrameHost } from './host';

export class SheetController {
  constructor(
    private h: FrameHost,
    private handles: HandlesController,
  ) {}

  open(el: HTMLElement): void {
    const ed = this.h.editor();
    if (!ed) return;
    const b = blockOfElement(ed, el);
    if (!b) return;
    const facts = blockFacts(b);
    const ro = this.h.readOnly();
    const actions = sheetActions(facts, ro, canConvert(facts, ro));
    if (!actions.length) return;
    this.h.st.openSheet(b.el, actions, conversionTargets(b.node.toJSON() as NodeJSON));
  }

  private take(): TopBlock | null {
    const el = this.h.st.takeSheet();
    const ed = this.h.editor();
    return ed && el?.isConnected ? blockOfElement(ed, el) : null;
  }

  async run(a: BlockAction): Promise<void> {
    const st = this.h.st;
    if (a === 'convert') return st.showConvert();
    const b = this.take();
    if (!b || !this.h.editor()) return;
    // The sheet hands focus back as it closes; act after that.
    await tick();
    await new Promise((r) => st.later(() => r(null), 0));
    const ed = this.h.editor();
    if (a === 'pin') await this.handles.blockPin(b);
    else if (a === 'copy') await this.handles.copyBlock(b.pos, b.el);
    else if (a === 'title') {
      setChromeClass(ed, 'touch', b.pos);
      focusTitleSlot(ed!, b.pos);
    } else if (a === 'insert-below') startSlashIn(ed!, b.pos);
    else if (a === 'delete') this.handles.deleteBlock(b.el);
  }

  convert(t: ConvertTarget): void {
    const b = this.take();
    const ed = this.h.editor();
    if (b && ed) {
      applyConversion(ed, b.pos, t);
      this.handles.hide();
    }
  }
}

export function syncTableBar(h: FrameHost): void {
  const ed = h.editor();
  if (!ed || h.readOnly()) return h.st.hideTableBar();
  const from$ = ed.state.selection.$from;
  for (let d = from$.depth; d >= 1; d--) {
    if (from$.node(d).type.name !== 'table') continue;
    const dom = ed.view.nodeDOM(from$.before(d));
    const table = dom instanceof HTMLElement ? (dom.tagName === 'TABLE' ? dom : dom.querySelector('table')) : null;
    if (!table) break;
    return h.st.placeTableBar(tableBarPlace(table.getBoundingClientRect(), h.contentEl().getBoundingClientRect()));
  }
  h.st.hideTableBar();
}
