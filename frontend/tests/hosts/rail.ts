// Mounts the focus rail and the trail chip for the browser tests.
import { mount } from 'svelte';
import '../../shell/theme.css';
import { installBackListener } from '../../shell/backstack';
import RailHost from './RailHost.svelte';

installBackListener();
mount(RailHost, { target: document.getElementById('host')! });
