// The shell's global object, in the page's own world: core.invoke(cmd, args)
// and event.listen(name, handler). Calls and answers travel as document
// events to the shell's relay, JSON text both ways.
(() => {
  if (window !== window.top || window.__SHELL__) return;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  let nextHandler = 1;

  document.addEventListener('__quillane_response', (event) => {
    if (typeof event.detail !== 'string') return;
    let response;
    try { response = JSON.parse(event.detail); } catch (_) { return; }
    const call = pending.get(response.id);
    if (!call) return;
    pending.delete(response.id);
    if (!response.ok) { call.reject(response.error); return; }
    let value;
    try { value = JSON.parse(response.json); } catch (_) { value = response.json; }
    call.resolve(value);
  });

  document.addEventListener('__quillane_event', (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    for (const [id, handler] of handlers) {
      if (handler.event !== message.event) continue;
      try { handler.fn({event: message.event, id, payload: message.payload}); } catch (error) { console.error(error); }
    }
  });

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let detail;
      try {
        detail = JSON.stringify({id, cmd: String(cmd), args: args === undefined ? {} : args});
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, {resolve, reject});
      document.dispatchEvent(new CustomEvent('__quillane_request', {detail}));
    });
  }

  async function listen(event, fn) {
    const id = nextHandler++;
    handlers.set(id, {event, fn});
    try {
      await invoke('plugin:event|listen', {event, handler: id});
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => {
      handlers.delete(id);
      return invoke('plugin:event|unlisten', {event, eventId: id});
    };
  }

  const shell = {};
  Object.defineProperty(shell, 'core', {value: Object.freeze({invoke}), enumerable: true});
  Object.defineProperty(shell, 'event', {value: Object.freeze({listen}), enumerable: true});
  Object.defineProperty(window, '__SHELL__', {value: shell});
})();
