import { beforeEach, describe, expect, it, vi } from 'vitest';

const answers: Record<string, (args: unknown[]) => unknown> = {};
const calls: [string, unknown[]][] = [];
vi.mock('../../shell/commands', () => {
  const names = [
    'get_canonical_trail_page',
    'append_page_to_canonical',
    'delete_focus',
    'set_focus_lineage',
    'set_setting',
    'get_pins',
    'get_lineages',
    'get_page_count_for_date',
    'get_focuses_for_date',
    'create_lineage',
    'create_new_page',
    'delete_lineage',
  ];
  return Object.fromEntries(
    names.map((name) => [
      name,
      (...args: unknown[]) => {
        calls.push([name, args]);
        return Promise.resolve(answers[name] ? answers[name]!(args) : null);
      },
    ]),
  );
});

const { PageViewState } = await import('./state.svelte');
type PageEditor = import('./editorHandle').PageEditor;

const doc = (...texts: string[]) => ({ type: 'doc', content: texts.map((t) => ({ type: 'paragraph', ...(t ? { content: [{ type: 'text', text: t }] } : {}) })) });
const bundle = (id: string, content: unknown, lineage: string | null = null) => ({
  page: { id, date: '2026-03-02', page_number: 1, what_matters_now: null, is_open: true, lineage_id: lineage, content_json: JSON.stringify(content), yjs_state: null },
  lines: [],
});

function fakeEditor(now: () => unknown): PageEditor & { forgotten: string[] } {
  const forgotten: string[] = [];
  const none = () => undefined as never;
  return {
    forgotten,
    doc: () => now() as never,
    flushPendingSave: async () => {},
    forgetPage: (id: string) => void forgotten.push(id),
    stampDayMarker: () => true,
    appendNodesToDoc: () => 0,
    attachFromPath: async () => true,
    scrollToPinId: () => true,
    reloadFromContent: none,
    focusInput: none,
    whenReady: async () => {},
    getDayMarkers: () => [],
    scrollToDate: () => true,
    linkPendingPageRef: () => true,
    invalidatePinContent: none,
    spliceNodeAtPinId: () => true,
    getScrollEl: () => null,
    root: () => null,
  };
}

function view() {
  const v = new PageViewState({ clock: () => new Date(2026, 2, 2, 12), navigateMemory: () => {} });
  v.trails = [{ id: 't', name: 'walks', mode: 'continuous' }];
  return v;
}

beforeEach(() => {
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
});

describe('the pin panel follows the document only while it is open', () => {
  it('asks the editor for changes only while open, and starts from the document as it is then', () => {
    let shown: unknown = doc('typed so far');
    const v = view();
    v.editor = fakeEditor(() => shown);
    expect(v.onDocChange).toBeUndefined();
    v.openPins('pin1');
    expect([v.pinsOpen, v.pinToOpen, v.editorDoc]).toEqual([true, 'pin1', doc('typed so far')]);
    v.onDocChange!(doc('more') as never);
    expect(v.editorDoc).toEqual(doc('more'));
    shown = doc('later');
    v.closePins();
    expect(v.onDocChange).toBeUndefined();
    v.togglePins();
    expect(v.editorDoc).toEqual(doc('later'));
  });
});

describe('joining a continuous trail reads the shown document when the choice is made', () => {
  // The stored page and the editor disagree while typing is unsaved: the
  // editor's document decides, and without an editor the stored one.
  it.each([
    ['typed into an empty stored page: merged', doc(''), () => doc('new words'), 'merge'],
    ['all of it deleted, not yet saved: absorbed and deleted', doc('old words'), () => doc(''), 'absorb'],
    ['no editor: the stored words: merged', doc('old words'), null, 'merge'],
    ['no editor, nothing stored: absorbed', doc(''), null, 'absorb'],
  ] as const)('%s', async (_n, stored, editorDoc, want) => {
    const v = view();
    const ed = editorDoc ? fakeEditor(editorDoc) : null;
    v.bundle = bundle('p', stored) as never;
    v.editor = ed;
    const canonical = bundle('c', doc('living'), 't');
    answers.get_canonical_trail_page = () => canonical;
    answers.append_page_to_canonical = () => canonical;
    await v.chooseTrail('t');
    const names = calls.map(([n]) => n);
    if (want === 'merge') {
      expect(names).toContain('append_page_to_canonical');
      expect(names).not.toContain('delete_focus');
    } else {
      expect(names).not.toContain('append_page_to_canonical');
      expect(calls.find(([n]) => n === 'delete_focus')?.[1]).toEqual(['p']);
    }
    if (ed) expect(ed.forgotten).toEqual(['p']);
    expect(v.page?.id).toBe('c');
  });
});

describe('a trail made from the @ menu is made whole or not at all', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('requestAnimationFrame', () => 0);
    return () => {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    };
  });
  const fail = () => {
    throw new Error('refused');
  };
  // The warning is the one for the write that failed; nothing made before
  // it is left behind.
  it.each([
    ['the page', 'create_new_page', `couldn't open page on "garden"`, [['delete_lineage', ['t9']]]],
    ['the link', 'set_focus_lineage', `couldn't link page to "garden"`, [['delete_focus', ['p9']], ['delete_lineage', ['t9']]]],
  ] as const)('%s failing takes back what was made', async (_n, failing, warning, undone) => {
    const v = view();
    answers.create_lineage = () => ({ id: 't9', name: 'garden' });
    answers.create_new_page = () => bundle('p9', doc(''));
    answers[failing] = fail;
    await v.createTrail(' garden ', 'toplevel', 'continuous');
    expect(v.warning).toBe(warning);
    const after = calls.slice(calls.findIndex(([n]) => n === failing) + 1);
    expect(after).toEqual(undone);
  });
});
