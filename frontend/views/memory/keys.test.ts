import { describe, expect, it } from 'vitest';
import { memoryKey, type KeyFacts, type KeyOutcome } from './keys';

const facts = (o: Partial<KeyFacts>): KeyFacts => ({
  key: 'x',
  mod: false,
  alt: false,
  defaultPrevented: false,
  inSearch: false,
  editable: false,
  dialog: false,
  preview: false,
  filtersOpen: false,
  drawerOpen: false,
  mode: 'pages',
  focused: 1,
  cards: 3,
  ...o,
});

describe('memory keys', () => {
  it.each<[string, Partial<KeyFacts>, KeyOutcome, boolean]>([
    // Escape steps back one layer at a time
    ['Escape over the preview', { key: 'Escape', preview: true, filtersOpen: true }, { do: 'escape-preview' }, true],
    ['Escape with the filters open', { key: 'Escape', filtersOpen: true, drawerOpen: true }, { do: 'close-filters' }, true],
    ['Escape with the drawer open', { key: 'Escape', drawerOpen: true }, { do: 'close-drawer' }, true],
    ['Escape with nothing open goes back', { key: 'Escape' }, { do: 'to-page' }, true],
    ['Escape in the search is the field\'s', { key: 'Escape', inSearch: true }, { do: 'none' }, false],
    ['Escape with the pin dialog open is the dialog\'s', { key: 'Escape', dialog: true }, { do: 'none' }, false],
    ['Escape already handled', { key: 'Escape', defaultPrevented: true }, { do: 'none' }, false],
    ['Mod+Down goes back even from the search', { key: 'ArrowDown', mod: true, inSearch: true }, { do: 'to-page' }, true],
    // mode and card keys
    ['2 chooses the trail map', { key: '2' }, { do: 'mode', mode: 'trailmap' }, false],
    ['3 chooses pins from any mode', { key: '3', mode: 'trailmap' }, { do: 'mode', mode: 'pins' }, false],
    ['j walks down', { key: 'j' }, { do: 'focus', index: 2 }, true],
    ['ArrowUp walks up', { key: 'ArrowUp' }, { do: 'focus', index: 0 }, true],
    ['j stops at the last card', { key: 'j', focused: 2 }, { do: 'focus', index: 2 }, true],
    ['k stops at the first card', { key: 'k', focused: 0 }, { do: 'focus', index: 0 }, true],
    ['j from nothing focused', { key: 'j', focused: -1 }, { do: 'focus', index: 0 }, true],
    ['j outside the pages mode', { key: 'j', mode: 'pins' }, { do: 'none' }, false],
    ['Enter opens the focused card', { key: 'Enter' }, { do: 'open-card', index: 1 }, true],
    ['Enter with no card focused', { key: 'Enter', focused: -1 }, { do: 'none' }, false],
    ['Enter past the cards', { key: 'Enter', focused: 3 }, { do: 'none' }, false],
    // fields, modifiers and overlays keep their keys
    ['1 typed in a field', { key: '1', editable: true }, { do: 'none' }, false],
    ['Ctrl+1', { key: '1', mod: true }, { do: 'none' }, false],
    ['Alt+j', { key: 'j', alt: true }, { do: 'none' }, false],
    ['j over the preview', { key: 'j', preview: true }, { do: 'none' }, false],
    ['2 with the pin dialog open', { key: '2', dialog: true }, { do: 'none' }, false],
  ])('%s', (_n, o, out, prevent) => {
    expect(memoryKey(facts(o))).toEqual({ out, prevent });
  });
});
