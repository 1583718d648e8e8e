// The demo page's script, run against a stand-in of the shell's object: what
// it reports to the tray decides whether Quit asks first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const pageScript = fileURLToPath(new URL('../../scripts/demo/page.mjs', import.meta.url));
// The tray's rule: these statuses, and only these, mean a session runs.
const running = (state) => ['idle', 'live', 'backstage'].includes(state.status);

const freePort = () => new Promise((resolve) => {
  const server = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

async function servedPage() {
  const port = await freePort();
  const server = spawn(process.execPath, [pageScript, String(port), 'ws://127.0.0.1:7880', 'a-token'], { stdio: 'ignore' });
  try {
    for (let attempt = 0; attempt < 100; ++attempt) {
      try {
        const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
        return { html, script: html.match(/<script>([\s\S]*)<\/script>/)[1] };
      } catch { await new Promise((r) => setTimeout(r, 50)); }
    }
    throw new Error('the demo page did not come up');
  } finally { server.kill(); }
}

// Runs the page with a shell whose commands answer as `answers` says; returns
// the states it reported with tray_update, the tray's listener and the page's
// elements by id.
async function runPage(answers) {
  const reported = [];
  const listeners = {};
  const shell = {
    core: {
      invoke: async (command, args) => {
        if (command === 'tray_update') { reported.push(structuredClone(args.state)); return null; }
        return answers[command]();
      },
    },
    event: { listen: async (name, handler) => { listeners[name] = handler; } },
  };
  const { html, script } = await servedPage();
  const classIn = (id) => html.match(new RegExp(`<[^>]* id="${id}"[^>]*>`))?.[0].match(/ class="([^"]*)"/)?.[1] ?? '';
  const elements = {};
  const element = (id) => (elements[id] ??= { textContent: '', onclick: null, className: classIn(id) });
  const context = { window: { __SHELL__: shell }, document: { getElementById: element }, fetch: async () => ({}), JSON };
  vm.runInNewContext(script, context);
  await new Promise((r) => setTimeout(r, 50));
  return { reported, listeners, elements };
}

const idle = { driver: 'needs_approval', driverMessage: null, vcam: { state: 'idle' } };

test('no session is reported as running before one starts or after it stops', async () => {
  const { reported, listeners } = await runPage({ vcam_status: () => idle, vcam_stop: () => idle, vcam_start: () => idle });
  assert.ok(reported.length > 0);
  assert.deepEqual(reported.filter(running), [], 'before any start');

  listeners['tray-command']({ payload: { action: 'start' } });
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(reported.at(-1).status, 'live');

  listeners['tray-command']({ payload: { action: 'stop' } });
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(running(reported.at(-1)), false, 'after the stop');
});

test('a start that fails reports no running session', async () => {
  const { reported, listeners } = await runPage({ vcam_status: () => idle, vcam_start: () => { throw new Error('could not join the room'); } });
  listeners['tray-command']({ payload: { action: 'start' } });
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(reported.filter(running), []);
});

test('the button a session needs next is the highlighted one', async () => {
  const { listeners, elements } = await runPage({ vcam_status: () => idle });
  const highlighted = () => ['start', 'stop'].filter((id) => !elements[id].className.split(' ').includes('secondary'));
  const rows = [
    ['idle', 'start'],
    ['connecting', 'stop'],
    ['waiting_for_persona', 'stop'],
    ['streaming', 'stop'],
    ['error', 'start'],
  ];
  for (const [state, button] of rows) {
    listeners['vcam-status']({ payload: { ...idle, vcam: { state, source_width: 960, source_height: 720 } } });
    assert.deepEqual(highlighted(), [button], state);
  }
});
