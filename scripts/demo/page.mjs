// The demo's web page on http://localhost:3000, standing in for the service's
// web application: it shows the desktop status, starts a session in the demo
// room once Zelvora Camera is ready (vcam_start with the room's URL and a
// token), reports the session to the tray (tray_update) and answers the tray's
// actions. It reports the status it sees to GET /demo/status for scripts/run.
//
// usage: node page.mjs PORT ROOM_URL TOKEN
import http from 'node:http';

const [port, roomUrl, token] = process.argv.slice(2);

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>Zelvora demo</title>
<style>
  body { font: 15px Inter, sans-serif; background: #0b0c10; color: #e8e8ea; margin: 40px; }
  h1 { font-size: 22px; } .pill { display: inline-block; padding: 2px 10px; border-radius: 10px; background: #24262d; }
  button { font: inherit; margin: 4px 8px 4px 0; padding: 6px 14px; border-radius: 6px; border: 0; background: #f33d5c; color: white; }
  button.secondary { background: #3a3d47; } pre { background: #15171c; padding: 12px; border-radius: 6px; }
</style></head>
<body>
<h1>Zelvora demo session</h1>
<p>Camera: <span class="pill" id="driver">unknown</span> &nbsp; Session: <span class="pill" id="vcam">idle</span></p>
<p id="hint"></p>
<p><button id="start">Start session</button><button id="stop" class="secondary">Stop</button>
<button id="install" class="secondary">Install camera</button></p>
<h2>Tray actions received</h2><pre id="actions">none yet</pre>
<h2>Status</h2><pre id="status"></pre>
<script>
(async () => {
  const shell = window.__SHELL__;
  const show = (id, text) => { document.getElementById(id).textContent = text; };
  if (!shell) { show('hint', 'Open this page in Zelvora.'); return; }
  // No status while no session runs: "idle" would mean queued for a GPU, and Quit would ask first.
  let session = { status: null, busy: false, activePersonaId: 'ada', personas: [{ id: 'ada', name: 'Ada' }] };
  let startedOnce = false;
  const report = () => shell.core.invoke('tray_update', { state: session });
  const render = (status) => {
    show('driver', status.driver + (status.driverMessage ? ': ' + status.driverMessage : ''));
    show('vcam', status.vcam.state + (status.vcam.state === 'streaming' ? ' ' + status.vcam.source_width + 'x' + status.vcam.source_height : ''));
    show('status', JSON.stringify(status, null, 2));
    // Highlight what the session needs next.
    const sessionRuns = !['idle', 'error'].includes(status.vcam.state);
    document.getElementById('start').className = sessionRuns ? 'secondary' : '';
    document.getElementById('stop').className = sessionRuns ? '' : 'secondary';
    fetch('/demo/status', { method: 'POST', body: JSON.stringify(status) });
    if (status.driver === 'ready' && !startedOnce) { startedOnce = true; start(); }
  };
  const start = async () => {
    try { render(await shell.core.invoke('vcam_start', { wsUrl: ${JSON.stringify(roomUrl)}, token: ${JSON.stringify(token)} })); session.status = 'live'; }
    catch (e) { show('hint', 'vcam_start: ' + e); }
    await report();
  };
  const stop = async () => { render(await shell.core.invoke('vcam_stop')); session.status = null; await report(); };
  document.getElementById('start').onclick = start;
  document.getElementById('stop').onclick = stop;
  document.getElementById('install').onclick = async () => render(await shell.core.invoke('vcam_install'));
  await shell.event.listen('vcam-status', (event) => render(event.payload));
  await shell.event.listen('tray-command', (event) => {
    const command = event.payload;
    show('actions', JSON.stringify(command));
    if (command.action === 'start' || command.action === 'go_live') start();
    else if (command.action === 'stop') stop();
    else if (command.action === 'persona') { session.activePersonaId = command.personaId; report(); }
  });
  await report();
  render(await shell.core.invoke('vcam_status'));
})();
</script></body></html>`;

let lastStatus = null;
http.createServer((request, response) => {
  if (request.method === 'GET' && request.url === '/') {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(page);
  } else if (request.method === 'POST' && request.url === '/demo/status') {
    let text = '';
    request.on('data', (chunk) => { text += chunk; });
    request.on('end', () => { lastStatus = text; response.writeHead(204); response.end(); });
  } else if (request.method === 'GET' && request.url === '/demo/status') {
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(lastStatus ?? 'null');
  } else {
    response.writeHead(404);
    response.end();
  }
}).listen(Number(port), '127.0.0.1');
