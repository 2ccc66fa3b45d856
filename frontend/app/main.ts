// Boot: keep dropped files from navigating the webview, then mount the root.
import 'virtual:quorvel-fonts.css';
import '../shell/theme.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { sendFirstReads } from '../shell/root.svelte';
import { installQuitFlush } from '../shell/flush';
import '../views/export/register';

for (const type of ['dragover', 'drop'] as const) {
  window.addEventListener(type, (e) => {
    const types = e.dataTransfer?.types ?? [];
    if (Array.from(types).some((t) => t === 'Files' || t === 'text/uri-list')) e.preventDefault();
  });
}

installQuitFlush();
sendFirstReads();

const target = document.getElementById('app');
try {
  if (!target) throw new Error('no #app element');
  mount(App, { target });
} catch (e) {
  if (target) target.textContent = `bootstrap failed: ${String(e)}`;
  throw e;
}
