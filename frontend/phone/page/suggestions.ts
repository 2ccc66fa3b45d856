// The suggestion chips over the keyboard: the @ search's pages, pins and
// trails after a short pause, the slash menu's commands, and the trail a
// create chip asks for.
import type { Editor } from '@tiptap/core';
import { commandFetchers, mentionExtension, MentionSearch, type MentionSession } from '../../editor/mentions';
import { slashPluginKey } from '../../editor/slash/extension';
import { SLASH_COMMANDS, runSlash } from '../../editor/slash/commands';
import * as cmd from '../../shell/commands';
import { makeTrailWithPage } from '../../views/page/newTrail';
import type { PhoneSheetContext } from './sheets/context';
import { mentionChips, slashChips, SUGGEST_MS } from './rules';
import { asRecord, type PageState } from './state.svelte';

// The search itself answers only the create rows when a request fails.
const said = <T>(p: Promise<T>): Promise<T> =>
  p.catch((e) => {
    console.warn('shell: the @ search failed');
    throw e;
  });

export class PageSuggestions {
  private search = new MentionSearch({
    pages: (q, limit) => said(commandFetchers.pages(q, limit)),
    pins: (q, limit, trail) => said(commandFetchers.pins(q, limit, trail)),
    trails: () => said(commandFetchers.trails()),
  });
  private session: MentionSession | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private slashQuery: string | null = null;
  private live = true;

  readonly mention = mentionExtension({
    floatingMenu: false,
    onSession: (s) => this.onSession(s),
    currentTrail: () => this.currentTrail(),
    onCreate: (q, kind, mode) => void this.createTrail(q, kind, mode),
  });

  // Read through getters: the screen's properties as they are now.
  constructor(private h: { readonly page: PageState; readonly ctx: PhoneSheetContext }) {}

  private get page(): PageState {
    return this.h.page;
  }

  private currentTrail() {
    const t = this.page.trail;
    return t && this.page.page?.lineage_id ? { id: t.id, name: t.name } : null;
  }

  private onSession(s: MentionSession | null) {
    const page = this.page;
    this.session = s;
    if (this.timer) clearTimeout(this.timer);
    page.core?.setQuery(s ? { kind: 'mention', text: s.query } : null);
    if (!s) {
      this.search.cancel();
      if (this.slashQuery === null) page.setSuggestions([]);
      return;
    }
    const query = s.query;
    this.timer = setTimeout(() => {
      void this.search.run(query, this.currentTrail()).then((items) => {
        if (!items || !this.live || this.session?.query !== query) return;
        page.setSuggestions(mentionChips(items).map(({ chip, item }) => ({ chip, pick: () => this.session?.choose(item) })));
      });
    }, SUGGEST_MS);
  }

  // A trail asked for from the @ chips: the trail, a page on it, the link.
  private async createTrail(name: string, kind: 'subtrail' | 'toplevel', mode: 'discrete' | 'continuous') {
    const page = this.page;
    const trimmed = name.trim();
    if (!trimmed) return;
    const parent = kind === 'subtrail' ? (page.page?.lineage_id ?? null) : null;
    const made = await makeTrailWithPage(cmd, { name: trimmed, mode, parentId: parent, date: page.today });
    if (!made.ok) return console.warn('shell: could not create that trail');
    try {
      const fresh = asRecord(made.page.page)!;
      page.core?.linkPendingPageRef(trimmed, fresh.id);
      await page.open({ ...fresh, lineage_id: made.trail.id });
    } catch {
      console.warn('shell: could not create that trail');
    }
  }

  // Heard on every transaction: the slash menu's query, if one is open.
  readSlash(editor: Editor) {
    const st = slashPluginKey.getState(editor.state) as { active?: boolean; query?: string; range?: { from: number; to: number } } | undefined;
    const active = !!st?.active && typeof st.query === 'string';
    const q = active ? st!.query! : null;
    if (q === this.slashQuery) return;
    this.slashQuery = q;
    if (q === null) {
      if (!this.session) this.page.setSuggestions([]);
      return;
    }
    this.page.core?.setQuery({ kind: 'slash', text: q });
    this.page.setSuggestions(
      slashChips(q).map((chip) => ({
        chip,
        pick: () => this.pickSlash(chip.id.slice('slash:'.length)),
      })),
    );
  }

  private pickSlash(id: string) {
    const editor = this.page.core?.getEditor();
    if (!editor || editor.isDestroyed) return;
    const st = slashPluginKey.getState(editor.state) as { range?: { from: number; to: number } } | undefined;
    const range = st?.range;
    const cmd = SLASH_COMMANDS.find((c) => c.id === id);
    if (!range || !cmd) return;
    if (id === 'table' || id === 'chart') {
      editor.chain().focus().deleteRange(range).run();
      this.h.ctx.openSheet(id, id === 'chart' ? { mode: 'create' } : {});
      return;
    }
    runSlash(editor, range, cmd);
  }

  destroy() {
    this.live = false;
    if (this.timer) clearTimeout(this.timer);
    this.search.cancel();
  }
}
