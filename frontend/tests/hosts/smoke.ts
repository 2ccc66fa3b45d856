// The smallest host: mounts the editor toast and answers one command
// through the bridge, so the host build and serving are checked.
import { mount } from 'svelte';
import EditorToast from '../../shell/controls/EditorToast.svelte';
import { callCommand } from '../../shell/call';

const target = document.getElementById('host')!;
mount(EditorToast, { target, props: { message: 'host ready' } });
void callCommand<string>('get_setting', { key: 'theme_tone' }).then((v) => {
  document.body.dataset.answer = JSON.stringify(v ?? null);
});
