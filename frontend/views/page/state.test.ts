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
