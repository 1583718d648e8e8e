// The shell's relay: runs in the shell's own script world, top frame only,
// and is the only code that sees the native message handler. The page reaches
// it through its own document; other frames cannot.
//
// Each call carries the address of the document that made it and that
// document's own id: the page cannot change either from its world, and while
// the view navigates its address may already be the next page's.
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
    if (!request || typeof request.id !== 'number' || typeof request.cmd !== 'string') return;
    post(JSON.stringify({
      cmd: request.cmd,
      args: request.args === undefined ? null : request.args,
      url: location.href,
      document: documentId,
    })).then((json) => respond({id: request.id, ok: true, json}),
             (error) => respond({id: request.id, ok: false, error: String(error && error.message || error)}));
  });
})();
