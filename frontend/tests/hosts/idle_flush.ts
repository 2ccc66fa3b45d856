// The whole app, plus one registered flush that writes a setting: a test
// can tell whether the idle lock waited for it before closing the journal.
import '../../app/main';
import { callCommand } from '../../shell/call';
import { registerFlush } from '../../shell/flush';

registerFlush(() => callCommand<null>('set_setting', { key: 'test_flush', value: 'written' }));
