// The shell's relay: runs in the shell's own script world, top frame only,
// and is the only code that sees the native message handler. The page reaches
// it through its own document; other frames cannot.
//
// Each call carries the address of the document that made it, its origin as
// the engine gave it (opaque for a sandboxed document, whatever its address)
// and that document's own id: the page cannot change these from its world,
// and while the view navigates its address may already be the next page's.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers.bridge;
  if (!bridge || window !== window.top) return;
  const post = bridge.postMessage.bind(bridge);
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  const documentId = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  // Events from the shell are meant for one document; the shell checks this
  // id, in this world, before it hands an event over.
  Object.defineProperty(window, '__quillane_document', {value: documentId});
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
      message = JSON.stringify({
        cmd: request.cmd,
        args: request.args === undefined ? null : request.args,
        url: location.href,
        origin: self.origin,
        document: documentId,
      });
    } catch (_) {
      respond({id, ok: false, error: 'the shell could not read this call'});
      return;
    }
    post(message)
      .then((json) => respond({id, ok: true, json}),
            (error) => respond({id, ok: false, error: String(error && error.message || error)}));
  });
})();
