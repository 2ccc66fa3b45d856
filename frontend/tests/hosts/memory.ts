// Memory on its own against the real commands; where the user went next
// lands on the body (`data-navigated`, `data-continued`).
import { mount } from 'svelte';
import '../../shell/theme.css';
import MemoryView from '../../views/memory/MemoryView.svelte';

mount(MemoryView, {
  target: document.getElementById('host')!,
  props: {
    onNavigatePage: () => (document.body.dataset.navigated = String(Number(document.body.dataset.navigated ?? '0') + 1)),
    onContinueFocus: (f) => (document.body.dataset.continued = JSON.stringify(f)),
  },
});
