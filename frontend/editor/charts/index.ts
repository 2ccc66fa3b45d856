// Charts in the editor: the block's view, the builder, the renderer.
export { chartView, resizedBox } from './view';
export { drawChart, ChartDrawer, rendererRequested, EMPTY_CHART, CHART_FAILED } from './render';
export { default as ChartBuilder } from './ChartBuilder.svelte';
export type { SaveResult } from './builder';
