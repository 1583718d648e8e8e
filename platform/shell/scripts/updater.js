// The updater plug-in's member of the shell's global object.
(() => {
  const shell = window.__SHELL__;
  if (!shell || window !== window.top) return;
  const check = () => shell.core.invoke('plugin:updater|check', {});
  Object.defineProperty(shell, 'updater', {value: Object.freeze({check}), enumerable: true});
})();
