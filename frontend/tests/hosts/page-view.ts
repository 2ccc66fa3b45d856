// Mounts the page view alone for the browser tests, which reach the
// actions the rail and the trail chip would call through `window.__pageView`.
import { mount } from 'svelte';
import '../../shell/theme.css';
import PageView from '../../views/page/PageView.svelte';
import { installBackListener } from '../../shell/backstack';
import { startKeyboardTracker } from '../../shell/keyboard';

// As the app root does outside the phone layout.
installBackListener();
startKeyboardTracker();

const memory: number[] = [];
const view = mount(PageView, {
  target: document.getElementById('host')!,
  props: {
    onNavigateMemory: () => memory.push(Date.now()),
    onOpenSettings: () => {},
  },
});
Object.assign(window, { __pageView: view, __memory: memory });
document.body.dataset.ready = 'true';
