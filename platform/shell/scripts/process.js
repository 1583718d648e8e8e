// The process plug-in's member of the shell's global object.
(() => {
  const shell = window.__SHELL__;
  if (!shell || window !== window.top) return;
  const exit = (code) => shell.core.invoke('plugin:process|exit', {code: Number(code) || 0});
  const relaunch = () => shell.core.invoke('plugin:process|restart', {});
  Object.defineProperty(shell, 'process', {value: Object.freeze({exit, relaunch}), enumerable: true});
})();
