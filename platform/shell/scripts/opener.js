// The opener plug-in's member of the shell's global object.
(() => {
  const shell = window.__SHELL__;
  if (!shell || window !== window.top) return;
  const openUrl = (url) => shell.core.invoke('plugin:opener|open_url', {url: String(url)});
  Object.defineProperty(shell, 'opener', {value: Object.freeze({openUrl}), enumerable: true});
})();
