import { describe, expect, it } from 'vitest';
import { chartThemeVariables, mix, readTokens } from './theme';
import { decodeEntities, drawnDiagramText } from './text';
import {
  addBranch,
  addNode,
  chipText,
  edgesFrom,
  indentBranch,
  insertSibling,
  isValid,
  mintId,
  moveEvent,
  openBuilder,
  outdentBranch,
  removeNode,
  saveEdge,
  saveResult,
  switchKind,
  targetsFor,
} from './builder';
import { resizedBox } from './view';
import { diagramText, type FlowchartSource, type MindmapSource, type TimelineSource } from '../blocks/chartSource';

describe('mix and the theme', () => {
  it.each([
    ['#2c2420', '#f5f0e8', 0.04, '#ede8e0'],
    ['#2c2420', '#f5f0e8', 0.55, '#86807a'],
    ['#e0d8c8', '#181614', 0.04, '#201e1b'],
    ['#e0d8c8', '#181614', 0.25, '#4a4741'],
    ['#ffffff', '#000000', 0.5, '#808080'],
    ['#ABCDEF', '#abcdef', 0.3, '#abcdef'],
    ['red', '#000000', 0.5, 'red'],
    ['#12345', '#000000', 0.5, '#12345'],
    ['#000000', 'oops', 0.5, '#000000'],
  ])('mix(%s, %s, %s) = %s', (a, b, w, want) => {
    expect(mix(a, b, w)).toBe(want);
  });

  it('reads the tokens with their defaults and derives the variables', () => {
    const none = readTokens({ getPropertyValue: () => '' });
    expect(none).toEqual({ ink: '#1a1410', canvas: '#f5f0e8', accent: '#c44d28' });
    const dark = readTokens({ getPropertyValue: (n: string) => ({ '--ink': ' #e0d8c8', '--canvas-bg': '#181614' })[n] ?? '' });
    const v = chartThemeVariables(dark);
    expect(v.primaryTextColor).toBe('#e0d8c8');
    expect(v.primaryColor).toBe(mix('#e0d8c8', '#181614', 0.04));
    expect(v.secondaryColor).toBe(mix('#c44d28', '#181614', 0.15));
    expect([v.cScale0, v.cScale1, v.cScale2, v.sectionBkgColor]).toEqual(Array(4).fill(v.primaryColor));
  });
});

describe('text handed to and taken from the renderer', () => {
  it.each([
    ['a %% b', 'a %\u2060% b'],
    ["%%{init: {'theme':'dark'}}%% x", "%\u2060%{init: {'theme':'dark'}}%\u2060% x"],
    ['%%%', '%\u2060%\u2060%'],
    ['50% off', '50% off'],
  ])('splits %j', (text, want) => {
    const drawn = drawnDiagramText(text);
    expect(drawn).toBe(want);
    expect(drawn).not.toContain('%%');
  });

  it.each([
    ['say &quot;hi&quot;', 'say "hi"'],
    ['&#34;q&#34; &#x27;s&#x27;', `"q" 's'`],
    ['a &amp;lt; b', 'a &lt; b'],
    ['&bogus; &#0; &#xD800;', '&bogus; &#0; &#xD800;'],
    ['<b>not markup</b>', '<b>not markup</b>'],
  ])('decodes %j', (text, want) => {
    expect(decodeEntities(text)).toBe(want);
  });
});

describe('builder', () => {
  const flow = (): FlowchartSource => openBuilder({ kind: 'flowchart' }).source as FlowchartSource;

  it.each([
    [{ kind: 'mindmap', source: null }, 'mindmap', ['b1', 'b2']],
    [{ kind: 'timeline', source: {} }, 'timeline', 2],
    [{ kind: 'nonsense', source: [] }, 'flowchart', ['a', 'b']],
  ] as const)('opens %j on the new-chart source', (req, kind, shape) => {
    const s = openBuilder(req);
    expect(s.kind).toBe(kind);
    if (kind === 'mindmap') expect((s.source as MindmapSource).branches.map((b) => b.id)).toEqual(shape);
    if (kind === 'timeline') expect((s.source as TimelineSource).events).toHaveLength(shape as number);
    if (kind === 'flowchart') expect((s.source as FlowchartSource).nodes.map((n) => n.id)).toEqual(shape);
  });

  it('edits a private copy and switches kinds from scratch', () => {
    const stored = { direction: 'LR', nodes: [{ id: 'x', label: 'X', shape: 'rect' }], edges: [] };
    const s = openBuilder({ kind: 'flowchart', source: stored, title: '  plan ' });
    expect(s.title).toBe('plan');
    const added = addNode(s.source as FlowchartSource, 5);
    expect(stored.nodes).toHaveLength(1);
    expect(added.nodes).toHaveLength(2);
    const back = switchKind(switchKind({ ...s, source: added }, 'timeline'), 'flowchart');
    expect((back.source as FlowchartSource).nodes.map((n) => n.id)).toEqual(['a', 'b']);
    expect((back.source as FlowchartSource).edges).toEqual([{ from: 'a', to: 'b', label: '' }]);
  });

  it('mints ids that never repeat under a stopped clock', () => {
    let src = flow();
    for (let i = 0; i < 3; i++) src = addNode(src, 1000);
    expect(src.nodes.map((n) => n.id)).toEqual(['a', 'b', 'n1000', 'n1001', 'n1002']);
    expect(mintId('b', { central: '', branches: [{ id: 'b7', label: '', children: [{ id: 'b8', label: '', children: [] }] }] }, 7)).toBe('b9');
    // Distinct ids are distinct diagram nodes.
    expect(new Set(diagramText('flowchart', src).split('\n').slice(1, 6)).size).toBe(5);
  });

  it('removing a node drops its edges, and chips name targets', () => {
    let src = flow();
    src = addNode(src, 1);
    src = saveEdge(src, null, 'n1', 'a', ' later ');
    src = saveEdge(src, null, 'a', 'a', 'self');
    expect(edgesFrom(src, 'a').map((e) => chipText(src, e))).toEqual(['(empty)']);
    expect(chipText(src, edgesFrom(src, 'n1')[0]!)).toBe('(empty) · later');
    expect(chipText(src, null)).toBe('+ connect');
    expect(targetsFor(src, 'a').map((t) => t.id)).toEqual(['b', 'n1']);
    const gone = removeNode(src, 'a');
    expect(gone.edges).toEqual([]);
    expect(gone.nodes.map((n) => n.id)).toEqual(['b', 'n1']);
  });

  it('moves branches with Tab, Shift+Tab and Enter', () => {
    let src = openBuilder({ kind: 'mindmap' }).source as MindmapSource;
    expect(indentBranch(src, [0]).source).toBe(src);
    const tabbed = indentBranch(src, [1]);
    expect(tabbed.path).toEqual([0, 0]);
    expect(tabbed.source.branches.map((b) => [b.id, b.children.map((c) => c.id)])).toEqual([['b1', ['b2']]]);
    src = addBranch(tabbed.source, 50);
    const out = outdentBranch(src, [0, 0]);
    expect(out.path).toEqual([1]);
    expect(out.source.branches.map((b) => b.id)).toEqual(['b1', 'b2', 'b50']);
    expect(outdentBranch(out.source, [1]).source).toBe(out.source);
    const entered = insertSibling(out.source, [0], 60);
    expect(entered.path).toEqual([1]);
    expect(entered.source.branches.map((b) => b.id)).toEqual(['b1', 'b60', 'b2', 'b50']);
  });

  it('timelines need a date on every event; a blank title saves null', () => {
    const s = openBuilder({ kind: 'timeline' });
    expect(isValid('timeline', s.source)).toBe(false);
    expect(saveResult(s)).toBeNull();
    expect(isValid('timeline', { title: '', events: [] })).toBe(true);
    const dated = { ...s, title: '   ', source: { title: '', events: [{ date: ' 12:00 ', label: 'c: d', kind: 'event' as const }] } };
    expect(saveResult(dated)).toEqual({ kind: 'timeline', source: dated.source, blockTitle: null });
    expect(saveResult(dated)!.source).not.toBe(dated.source);
  });

  it('reorders events by dropping onto a row', () => {
    const src: TimelineSource = { title: '', events: ['a', 'b', 'c'].map((label) => ({ date: '1', label, kind: 'event' as const })) };
    expect(moveEvent(src, 0, 2).events.map((e) => e.label)).toEqual(['b', 'c', 'a']);
    expect(moveEvent(src, 2, 0).events.map((e) => e.label)).toEqual(['c', 'a', 'b']);
    expect(moveEvent(src, 1, 1)).toBe(src);
  });
});

describe('resize', () => {
  it.each([
    [400, 300, 50, -20, { width: 450, height: 280 }],
    [400, 300, -900, -900, { width: 200, height: 120 }],
    [400, 300, 2000, 2000, { width: 1200, height: 1200 }],
    [400.4, 300.6, 0, 0, { width: 400, height: 301 }],
  ])('%d×%d moved %d,%d', (w, h, dx, dy, want) => {
    expect(resizedBox(w, h, dx, dy)).toEqual(want);
  });
});
