// The shell's relay: runs in the shell's own script world, top frame only,
// and is the only code that sees the native message handler. The page reaches
// it through its own document; other frames cannot.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.bridge;
  if (!bridge || window !== window.top) return;
  const post = bridge.postMessage.bind(bridge);
  const respond = (response) =>
    document.dispatchEvent(new CustomEvent('__quillane_response', {detail: JSON.stringify(response)}));
  document.addEventListener('__quillane_request', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (_) { return; }
    // Without an id there is nobody to answer; with one, every call is answered.
    if (!request || typeof request.id !== 'number') return;
    const id = request.id;
    let message;
    try {
      if (typeof request.cmd !== 'string') throw new TypeError('no command');
      // Throws on arguments nested deeper than the engine's stack.
      message = JSON.stringify({cmd: request.cmd, args: request.args === undefined ? null : request.args});
    } catch (_) {
      respond({id, ok: false, error: 'the shell could not read this call'});
      return;
    }
    post(message)
      .then((json) => respond({id, ok: true, json}),
            (error) => respond({id, ok: false, error: String(error && error.message || error)}));
  });
})();
