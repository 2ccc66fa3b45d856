// The phone page's block, insert, table, chart, trail and pin sheets over a
// real editor core and the real commands; the tests drive it through
// `window.__host`.
import { mount } from 'svelte';
import '../../shell/theme.css';
import { installBackListener } from '../../shell/backstack';
import PhoneSheetsHost from './PhoneSheetsHost.svelte';

installBackListener();
mount(PhoneSheetsHost, { target: document.getElementById('host')! });
