// Find in page: the `findReplace` extension, its rules and the find bar.
export { findExtension, FindReplace, findState, findPluginKey, FIND_STATE_EVENT, type FindState, type FindStateDetail } from './extension';
export * from './matcher';
export { default as FindBar } from './FindBar.svelte';
