// Exercises the bridge: a command round trip, an event listener that drains
// the launch actions, and the window buttons of the page's own title bar.
const bridge = window.__QUORVEL__;
const $ = (id) => document.getElementById(id);
const seen = [];

async function drain() {
  try {
    const actions = await bridge.invoke('take_desktop_actions');
    for (const a of actions) seen.push(a.value === undefined ? a.kind : `${a.kind} ${a.value}`);
    $('actions').textContent = seen.length ? seen.join(', ') : 'none yet';
  } catch (e) {
    $('actions').textContent = `could not read them: ${e}`;
  }
}

async function start() {
  if (!bridge) {
    $('bridge').textContent = 'not present';
    return;
  }
  $('minimize').addEventListener('click', () => bridge.window.minimize());
  $('maximize').addEventListener('click', () => bridge.window.toggleMaximize());
  $('close').addEventListener('click', () => bridge.window.close());
  $('titlebar').addEventListener('mousedown', (e) => {
    if (e.button === 0 && !e.target.closest('button')) bridge.window.startDragging();
  });
  $('titlebar').addEventListener('dblclick', (e) => {
    if (!e.target.closest('button')) bridge.window.toggleMaximize();
  });
  $('version').textContent = await bridge.app.getVersion();
  try {
    const tone = await bridge.invoke('get_setting', { key: 'canvas_tone' });
    $('tone').textContent = tone === null ? 'not set' : tone;
    $('bridge').textContent = 'answering';
  } catch (e) {
    $('bridge').textContent = `error: ${e}`;
  }
  await bridge.event.listen('desktop://actions', drain);
  await drain();
  document.body.dataset.ready = 'true';
}

start();
