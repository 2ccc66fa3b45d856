import { beforeEach, describe, expect, it, vi } from 'vitest';

const answers: Record<string, (args: unknown[]) => unknown> = {};
const calls: [string, unknown[]][] = [];
vi.mock('../../shell/commands', () => {
  const names = ['create_lineage', 'create_new_page', 'set_focus_lineage', 'delete_lineage', 'delete_focus'];
  return Object.fromEntries(
    names.map((name) => [
      name,
      async (...args: unknown[]) => {
        calls.push([name, args]);
        return answers[name] ? answers[name]!(args) : null;
      },
    ]),
  );
});
// The @ extension is caught for its create hook; the search is never run.
let onCreate: (q: string, kind: 'subtrail' | 'toplevel', mode: 'discrete' | 'continuous') => void = () => {};
vi.mock('../../editor/mentions', () => ({
  commandFetchers: {},
  mentionExtension: (o: { onCreate: typeof onCreate }) => ((onCreate = o.onCreate), {}),
  MentionSearch: class {
    cancel() {}
  },
}));

const { PageSuggestions } = await import('./suggestions');

function screen() {
  const opened: unknown[] = [];
  const linked: [string, string][] = [];
  const page = {
    today: '2026-12-17',
    page: { id: 'here', lineage_id: 'garden' },
    core: { linkPendingPageRef: (t: string, id: string) => void linked.push([t, id]) },
    open: async (p: unknown) => void opened.push(p),
  };
  new PageSuggestions({ page: page as never, ctx: {} as never });
  return { opened, linked };
}


beforeEach(() => {
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
  answers.create_lineage = () => ({ id: 't9', name: 'orchard' });
  answers.create_new_page = () => ({ page: { id: 'p9', date: '2026-12-17' }, lines: [] });
});

describe('the @ create chip on the phone', () => {
  it('makes the trail inside the page\'s trail, links the reference and opens the page on it', async () => {
    const s = screen();
    onCreate(' orchard ', 'subtrail', 'continuous');
    await vi.waitFor(() => expect(s.opened).toHaveLength(1));
    expect(calls).toEqual([
      ['create_lineage', ['orchard', 'continuous', 'garden']],
      ['create_new_page', ['2026-12-17']],
      ['set_focus_lineage', ['p9', 't9']],
    ]);
    expect(s.linked).toEqual([['orchard', 'p9']]);
    expect(s.opened[0]).toMatchObject({ id: 'p9', lineage_id: 't9' });
  });

  // A later write failing takes back the earlier ones and opens nothing.
  it.each([
    ['the page', 'create_new_page', [['delete_lineage', ['t9']]]],
    ['the link', 'set_focus_lineage', [['delete_focus', ['p9']], ['delete_lineage', ['t9']]]],
  ] as const)('%s failing leaves no trail behind', async (_n, failing, undone) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    answers[failing] = () => {
      throw new Error('refused');
    };
    const s = screen();
    onCreate('orchard', 'toplevel', 'discrete');
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith('shell: could not create that trail'));
    expect(calls.slice(calls.findIndex(([n]) => n === failing) + 1)).toEqual(undone);
    expect([s.opened, s.linked]).toEqual([[], []]);
    warn.mockRestore();
  });
});
