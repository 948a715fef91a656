// The page side of the bridge between the shell and the page: window.App, window.runtime.EventsOn and
// window.QUINTAREL_SERVERS. The shell fills in CHANNEL, METHODS and SERVERS and runs the script before
// the page's own. CHANNEL is the shell's part: a function that is given the bridge's settle and emit,
// makes the shell's answers and events reach them, and returns what calls are posted to (as JSON text).
(() => {
  'use strict';
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function settle(id, ok, value) {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (ok) entry.resolve(value);
    else entry.reject(new Error(value));
  }

  function emit(name, data) {
    for (const handler of [...(listeners.get(name) || [])]) {
      try {
        handler(data);
      } catch (error) {
        console.error('Error en el manejador de ' + name + ':', error);
      }
    }
  }

  const channel = (@CHANNEL@)({ settle, emit });

  function call(method, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, method, args }));
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }

  const app = {};
  for (const method of @METHODS@) {
    app[method] = (...args) => call(method, args);
  }
  window.App = app;
  window.runtime = {
    EventsOn(name, handler) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
      return () => {
        const list = listeners.get(name) || [];
        const index = list.indexOf(handler);
        if (index >= 0) list.splice(index, 1);
      };
    },
  };
  window.QUINTAREL_SERVERS = @SERVERS@;
})();
