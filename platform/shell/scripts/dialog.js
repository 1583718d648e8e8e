// The dialog plug-in's member of the shell's global object.
(() => {
  const shell = window.__SHELL__;
  if (!shell || window !== window.top) return;
  const call = (kind) => (message, options) =>
    shell.core.invoke('plugin:dialog|message', Object.assign({}, options, {message: String(message), kind}));
  Object.defineProperty(shell, 'dialog', {value: Object.freeze({message: call('message'), ask: call('ask'), confirm: call('confirm')}), enumerable: true});
})();
