// The navigator's palette and backlinks against the real commands.
import { mount } from 'svelte';
import '../../shell/theme.css';
import NavigatorHost from './NavigatorHost.svelte';

mount(NavigatorHost, { target: document.getElementById('host')! });
