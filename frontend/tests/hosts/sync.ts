// The sync section and the status pill on their own, against the real
// commands; the pill's onOpen counts on the body.
import { mount } from 'svelte';
import '../../shell/theme.css';
import SyncSettings from '../../views/sync/SyncSettings.svelte';
import SyncStatusPill from '../../views/sync/SyncStatusPill.svelte';
import { firstScreenShown } from '../../shell/ready';

let opened = 0;
mount(SyncStatusPill, {
  target: document.getElementById('pill')!,
  props: { onOpen: () => (document.body.dataset.opened = String(++opened)) },
});
mount(SyncSettings, { target: document.getElementById('host')! });
// The host is its own first screen: what waits for one goes once it is out.
firstScreenShown();
window.addEventListener('quorvel:sync-joined', () => {
  document.body.dataset.joined = String(Number(document.body.dataset.joined ?? '0') + 1);
});
