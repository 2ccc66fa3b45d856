// Tells the page that this device joined an existing account, so the views
// read again what the other devices wrote.
import { EV, fire } from '../../shell/events';

export function announceSyncJoined(): void {
  fire(EV.syncJoined);
}
