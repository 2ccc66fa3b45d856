// Mounts the phone kit's strips, sheets and calendars side by side.
import { mount } from 'svelte';
import '../../shell/theme.css';
import { installBackListener } from '../../shell/backstack';
import PhoneKitHost from './PhoneKitHost.svelte';

installBackListener();
mount(PhoneKitHost, { target: document.getElementById('host')! });
