// The web page for the desktop tests, on http://localhost:3000 (the allowed
// local development origin), and a relay through which a test drives it.
//
// The page listens to "vcam-status" and "tray-command" and reports every
// event; it polls for calls to make and reports each call's outcome.
//   POST /test/call {cmd, args}   -> {ok: true, value} or {ok: false, error}, once the page has made the call
//   GET  /test/events             -> [{name, payload}], every event so far, in order of arrival
//   GET  /test/ready              -> {ready}: the page is listening
// Only for tests: nothing here is the system's.
import http from 'node:http';

const port = Number(process.argv[2] ?? 3000);
const shellObject = process.argv[3] ?? '__SHELL__';

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>desktop test page</title></head>
<body><p>desktop test page</p>
<script>
(async () => {
  const shell = window[${JSON.stringify(shellObject)}];
  const post = (path, body) => fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  if (!shell) { await post('/page/broken', { error: 'no shell object' }); return; }
  // Each report is a request of its own and they can overtake each other:
  // the number keeps the order in which the page heard them.
  let heard = 0;
  for (const name of ['vcam-status', 'tray-command'])
    await shell.event.listen(name, (event) => post('/page/event', { seq: heard++, name, payload: event && 'payload' in event ? event.payload : event }));
  await post('/page/ready', {});
  for (;;) {
    let call;
    try {
      const response = await fetch('/page/next');
      if (response.status !== 200) continue;
      call = await response.json();
    } catch (e) { await new Promise((r) => setTimeout(r, 100)); continue; }
    shell.core.invoke(call.cmd, call.args).then(
      (value) => post('/page/result', { id: call.id, ok: true, value: value === undefined ? null : value }),
      (error) => post('/page/result', { id: call.id, ok: false, error: typeof error === 'string' ? error : String(error && error.message || error) }));
  }
})();
</script></body></html>`;

let ready = false;
let broken = null;
const events = [];
const queued = [];      // calls not yet taken by the page
const waitingPage = []; // the page's pending /page/next
const pending = new Map(); // id -> test's response
let nextId = 1;

function body(request) {
  return new Promise((resolve) => {
    let text = '';
    request.on('data', (chunk) => { text += chunk; });
    request.on('end', () => resolve(text ? JSON.parse(text) : null));
  });
}

function json(response, status, value) {
  const text = Buffer.from(JSON.stringify(value));
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': text.length, 'Cache-Control': 'no-store' });
  response.end(text);
}

function hand_out() {
  while (queued.length && waitingPage.length) json(waitingPage.shift(), 200, queued.shift());
}

http.createServer(async (request, response) => {
  const url = new URL(request.url, 'http://localhost');
  switch (`${request.method} ${url.pathname}`) {
  case 'GET /':
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(page);
    return;
  case 'POST /page/broken': broken = (await body(request)).error; return json(response, 200, {});
  case 'POST /page/ready': ready = true; return json(response, 200, {});
  case 'POST /page/event': {
    const event = await body(request);
    let at = events.length;
    while (at > 0 && events[at - 1].seq > event.seq) --at;
    events.splice(at, 0, event);
    return json(response, 200, {});
  }
  case 'GET /page/next': {
    waitingPage.push(response);
    // Answer an idle poll after a while so that nothing times out on the way.
    setTimeout(() => {
      const index = waitingPage.indexOf(response);
      if (index >= 0) { waitingPage.splice(index, 1); response.writeHead(204); response.end(); }
    }, 20000);
    hand_out();
    return;
  }
  case 'POST /page/result': {
    const result = await body(request);
    const waiter = pending.get(result.id);
    pending.delete(result.id);
    if (waiter) json(waiter, 200, result.ok ? { ok: true, value: result.value } : { ok: false, error: result.error });
    return json(response, 200, {});
  }
  case 'POST /test/call': {
    const call = await body(request);
    const id = nextId++;
    pending.set(id, response);
    queued.push({ id, cmd: call.cmd, args: call.args ?? {} });
    hand_out();
    return;
  }
  case 'GET /test/events': return json(response, 200, events);
  case 'GET /test/ready': return json(response, 200, { ready, broken });
  default: response.writeHead(404); response.end();
  }
}).listen(port, '127.0.0.1');
