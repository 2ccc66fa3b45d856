import { describe, expect, it } from 'vitest';
import { diagramText, escapeDiagramText, diagramId, chartPlaceholderLabel, newChartSource, legacyWidth } from './chartSource';

describe('diagram text escaping', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    ['   ', ' '],
    ['  say "hi"  ', 'say #quot;hi#quot;'],
    ['two\nlines\r\nhere', 'two lines here'],
    ['<b>bold</b>', 'bbold/b'],
    [42, '42'],
  ])('text %j', (v, want) => expect(escapeDiagramText(v)).toBe(want));

  it.each([
    ['a b', 'a_b'],
    ['', 'n'],
    [null, 'n'],
    ['é-1', '__1'],
  ])('id %j', (v, want) => expect(diagramId(v)).toBe(want));
});

describe('diagram text from a source', () => {
  it.each([
    [
      'flowchart: shapes, labelled edge, escaped id and label',
      'flowchart',
      {
        direction: 'LR',
        nodes: [
          { id: 'my node', label: 'say "x"', shape: 'diamond' },
          { id: 'b', label: '', shape: 'circle' },
          { id: 'c', label: 'c', shape: 'hexagon' },
          { id: 'd', label: 'd', shape: 'rounded' },
        ],
        edges: [
          { from: 'my node', to: 'b', label: '' },
          { from: 'b', to: 'c', label: 'yes' },
        ],
      },
      'flowchart LR\n  my_node{"say #quot;x#quot;"}\n  b((" "))\n  c["c"]\n  d("d")\n  my_node --> b\n  b -->|"yes"| c',
    ],
    ['flowchart default direction', 'flowchart', { direction: 'XX', nodes: [], edges: [] }, 'flowchart TB'],
    [
      'mind map: indentation and bracket labels kept as text',
      'mindmap',
      {
        central: '',
        branches: [
          { id: 'b1', label: 'buy (milk)', children: [{ id: 'c 1', label: 'deep', children: [{ id: 'x', label: '100%% sure', children: [] }] }] },
          { id: 'b2', label: 'plain', children: [] },
        ],
      },
      'mindmap\n  root(("idea"))\n    b1["buy (milk)"]\n      deep\n        x["100%% sure"]\n    plain',
    ],
    [
      'timeline: colons, milestones, blank dates, empty events left out',
      'timeline',
      {
        title: 'plan',
        events: [
          { date: '12:00', label: 'c: d', kind: 'event' },
          { date: '', label: 'launch', kind: 'milestone' },
          { date: '2027', label: '', kind: 'event' },
          { date: ' ', label: '', kind: 'event' },
        ],
      },
      'timeline\n  title plan\n  12#58;00 : c#58; d\n  · : ★ launch\n  2027 :  ',
    ],
    ['timeline without title', 'timeline', { title: ' ', events: [] }, 'timeline'],
    ['no source', 'flowchart', null, ''],
    ['no kind', '', { nodes: [] }, ''],
  ])('%s', (_n, kind, source, want) => expect(diagramText(kind, source)).toBe(want));

  // Slow on a loaded machine; the point is that it finishes.
  it('writes a deep mind map without recursion', () => {
    let b = { id: 'leaf', label: 'leaf', children: [] as unknown[] };
    for (let i = 0; i < 5000; i++) b = { id: `b${i}`, label: 'x', children: [b] };
    expect(diagramText('mindmap', { central: 'c', branches: [b] }).split('\n')).toHaveLength(5003);
  }, 30000);
});

describe('chart nodes', () => {
  it.each([
    ['flowchart', newChartSource('flowchart'), 'flowchart · 2 nodes'],
    ['mindmap', newChartSource('mindmap'), 'mind map · 2 branches'],
    ['timeline', { title: '', events: [{ date: '', label: '', kind: 'event' }] }, 'timeline · 1 event'],
    ['mindmap', null, 'mind map'],
  ])('placeholder label of %s', (kind, source, want) => expect(chartPlaceholderLabel(kind, source)).toBe(want));

  it('starts new sources and reads legacy sizes', () => {
    expect(newChartSource('flowchart')).toEqual({
      direction: 'TB',
      nodes: [{ id: 'a', label: '', shape: 'rect' }, { id: 'b', label: '', shape: 'rect' }],
      edges: [{ from: 'a', to: 'b', label: '' }],
    });
    expect(newChartSource('timeline')).toEqual({ title: '', events: [{ date: '', label: '', kind: 'event' }, { date: '', label: '', kind: 'event' }] });
    expect([legacyWidth('s'), legacyWidth('m'), legacyWidth('l'), legacyWidth('xl'), legacyWidth(null)]).toEqual([320, 480, 640, null, null]);
  });
});
