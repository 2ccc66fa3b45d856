// Mounts the pin panel (or a pin dialog) for the browser tests.
import { mount } from 'svelte';
import '../../shell/theme.css';
import { installBackListener } from '../../shell/backstack';
import PinsHost from './PinsHost.svelte';

installBackListener();
mount(PinsHost, { target: document.getElementById('host')! });
