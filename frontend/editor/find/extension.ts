// The findReplace extension: the query and its matches live in the editor
// state (never saved), are painted as decorations and reported on the
// window after every state update as `quorvel:find-state`.
import './find.css';
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view';
import { findMatches, keepActive, mapRanges, pickActive, stepActive, isReplacement, type FindRange } from './matcher';
import { revealElement } from './reveal';

export const FIND_STATE_EVENT = 'quorvel:find-state';

export interface FindStateDetail {
  query: string;
  total: number;
  activeIdx: number;
}

export interface FindState {
  query: string;
  matches: FindRange[];
  activeIdx: number;
  /** Ranges that replacements under the current query put in; never made active. */
  inserted: FindRange[];
  /** Bumped when the active match should be scrolled into view. */
  scroll: number;
}

type FindMeta =
  | { type: 'query'; query: string }
  | { type: 'step'; dir: 1 | -1 }
  | { type: 'replaced'; inserted: FindRange[]; at: number | null };

export const findPluginKey = new PluginKey<FindState>('findReplace');

const EMPTY: FindState = { query: '', matches: [], activeIdx: -1, inserted: [], scroll: 0 };

function apply(tr: Transaction, prev: FindState, state: EditorState): FindState {
  const meta = tr.getMeta(findPluginKey) as FindMeta | undefined;
  let next = prev;
  if (tr.docChanged && prev.query !== '') {
    const inserted = mapRanges(prev.inserted, (p, a) => tr.mapping.map(p, a));
    const matches = findMatches(state.doc, prev.query);
    next = { ...prev, matches, inserted, activeIdx: keepActive(prev.activeIdx, matches, inserted) };
  }
  if (!meta) return next;
  if (meta.type === 'query') {
    if (meta.query === '') return { ...EMPTY, scroll: next.scroll };
    const inserted = meta.query === next.query ? next.inserted : [];
    const matches = findMatches(state.doc, meta.query);
    const activeIdx = pickActive(matches, inserted);
    // A new query shows its active match as "n of m": it is brought into view too.
    return { query: meta.query, matches, inserted, activeIdx, scroll: activeIdx >= 0 ? next.scroll + 1 : next.scroll };
  }
  if (meta.type === 'step') {
    const activeIdx = stepActive(next.activeIdx, meta.dir, next.matches, next.inserted);
    return { ...next, activeIdx, scroll: next.scroll + 1 };
  }
  // After a replacement the matches were searched again above; the new
  // ranges are already in the new document's positions.
  const inserted = [...next.inserted, ...meta.inserted];
  const activeIdx = meta.at === null ? pickActive(next.matches, inserted) : pickActive(next.matches, inserted, meta.at);
  return { ...next, inserted, activeIdx, scroll: meta.at === null ? next.scroll : next.scroll + 1 };
}

function decorations(state: EditorState): DecorationSet | null {
  const s = findPluginKey.getState(state);
  if (!s || s.matches.length === 0) return null;
  return DecorationSet.create(
    state.doc,
    s.matches.map((m, i) => Decoration.inline(m.from, m.to, { class: i === s.activeIdx ? 'find-match find-match-active' : 'find-match' })),
  );
}

function report(state: EditorState): void {
  const s = findPluginKey.getState(state) ?? EMPTY;
  const detail: FindStateDetail = { query: s.query, total: s.matches.length, activeIdx: s.activeIdx };
  try {
    window.dispatchEvent(new CustomEvent(FIND_STATE_EVENT, { detail }));
  } catch {
    // no window
  }
}

function scrollToActive(view: EditorView): void {
  const s = findPluginKey.getState(view.state);
  const m = s && s.activeIdx >= 0 ? s.matches[s.activeIdx] : undefined;
  if (!m) return;
  try {
    // The painted match when there is one, else the element at its start.
    let el: Element | null = view.dom.querySelector('.find-match-active');
    if (!el) {
      const { node, offset } = view.domAtPos(m.from);
      el = node.nodeType === Node.ELEMENT_NODE ? (node as Element) : node.parentElement;
      const child = node.nodeType === Node.ELEMENT_NODE ? node.childNodes[offset] : undefined;
      if (child && child.nodeType === Node.ELEMENT_NODE) el = child as Element;
    }
    if (el) revealElement(el);
  } catch {
    // a position without a DOM node (the view is being rebuilt)
  }
}

/** The find state of an editor state (the empty state when the extension is absent). */
export function findState(state: EditorState): FindState {
  return findPluginKey.getState(state) ?? EMPTY;
}

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    findReplace: {
      /** Sets the query ("" clears) and searches the document. */
      setFindQuery: (query: string) => ReturnType;
      nextFindMatch: () => ReturnType;
      prevFindMatch: () => ReturnType;
      /** Replaces the active match with plain text; false without one. */
      replaceCurrentMatch: (text: string) => ReturnType;
      /** Replaces every match that is not itself a replacement; false when none. */
      replaceAllMatches: (text: string) => ReturnType;
    };
  }
}

/** Sets the query on `tr` ("" clears). */
export function setQueryTr(tr: Transaction, query: string): true {
  tr.setMeta(findPluginKey, { type: 'query', query } satisfies FindMeta).setMeta('addToHistory', false);
  return true;
}

/** Moves the active match one step; false when no match may be active. */
export function stepTr(state: EditorState, tr: Transaction | null, dir: 1 | -1): boolean {
  const s = findState(state);
  if (stepActive(s.activeIdx, dir, s.matches, s.inserted) < 0) return false;
  tr?.setMeta(findPluginKey, { type: 'step', dir } satisfies FindMeta);
  return true;
}

/** Replaces the active match with plain text ("" deletes it); false without an active match. */
export function replaceCurrentTr(state: EditorState, tr: Transaction | null, text: string): boolean {
  const s = findState(state);
  const m = s.activeIdx >= 0 ? s.matches[s.activeIdx] : undefined;
  if (!m || isReplacement(m, s.inserted)) return false;
  if (!tr) return true;
  if (text === '') tr.delete(m.from, m.to);
  else tr.replaceWith(m.from, m.to, state.schema.text(text));
  const end = m.from + text.length;
  const inserted = text === '' ? [] : [{ from: m.from, to: end }];
  tr.setMeta(findPluginKey, { type: 'replaced', inserted, at: end } satisfies FindMeta);
  return true;
}

/** Replaces every match that is not itself a replacement, last to first; false when there is none. */
export function replaceAllTr(state: EditorState, tr: Transaction | null, text: string): boolean {
  const s = findState(state);
  const targets = s.matches.filter((m) => !isReplacement(m, s.inserted));
  if (targets.length === 0) return false;
  if (!tr) return true;
  for (let i = targets.length - 1; i >= 0; i--) {
    const m = targets[i]!;
    if (text === '') tr.delete(m.from, m.to);
    else tr.replaceWith(m.from, m.to, state.schema.text(text));
  }
  // Where each replacement ends up: its start moved by what the earlier ones changed.
  const inserted: FindRange[] = [];
  let shift = 0;
  for (const m of targets) {
    const from = m.from + shift;
    if (text !== '') inserted.push({ from, to: from + text.length });
    shift += text.length - (m.to - m.from);
  }
  tr.setMeta(findPluginKey, { type: 'replaced', inserted, at: null } satisfies FindMeta);
  return true;
}

/** The plugin alone (the extension adds it; tests build states with it). */
export function findPlugin(): Plugin<FindState> {
  return new Plugin<FindState>({
    key: findPluginKey,
    state: {
      init: () => EMPTY,
      apply: (tr, prev, _old, state) => apply(tr, prev, state),
    },
    props: { decorations },
    view: (view) => {
      report(view.state);
      return {
        update: (v, prevState) => {
          const before = findPluginKey.getState(prevState);
          const now = findPluginKey.getState(v.state);
          if (now && before && now.scroll !== before.scroll) scrollToActive(v);
          report(v.state);
        },
      };
    },
  });
}

export const FindReplace = Extension.create({
  name: 'findReplace',

  addCommands() {
    return {
      setFindQuery:
        (query: string) =>
        ({ tr, dispatch }) =>
          dispatch ? setQueryTr(tr, query) : true,
      nextFindMatch:
        () =>
        ({ tr, state, dispatch }) =>
          stepTr(state, dispatch ? tr : null, 1),
      prevFindMatch:
        () =>
        ({ tr, state, dispatch }) =>
          stepTr(state, dispatch ? tr : null, -1),
      replaceCurrentMatch:
        (text: string) =>
        ({ tr, state, dispatch }) =>
          replaceCurrentTr(state, dispatch ? tr : null, text),
      replaceAllMatches:
        (text: string) =>
        ({ tr, state, dispatch }) =>
          replaceAllTr(state, dispatch ? tr : null, text),
    };
  },

  addProseMirrorPlugins() {
    return [findPlugin()];
  },
});

/** The extension for the `findReplace` slot of the live list. */
export function findExtension(): Extension {
  return FindReplace;
}
