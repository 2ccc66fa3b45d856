// The navigator's palette and backlinks against the real commands.
import { mount } from 'svelte';
import '../../shell/theme.css';
import NavigatorHost from './NavigatorHost.svelte';
import { firstScreenShown } from '../../shell/ready';

mount(NavigatorHost, { target: document.getElementById('host')! });
// The host is its own first screen: what waits for one goes once it is out.
firstScreenShown();
