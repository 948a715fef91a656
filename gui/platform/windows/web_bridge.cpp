#include "gui/platform/windows/web_bridge.h"

#include "gui/shell/call_message.h"

namespace quintarel::gui::windows {

namespace {

using nlohmann::json;

// ASCII-only output keeps U+2028 and U+2029 out of the script's source, and invalid UTF-8 coming from
// outside is replaced instead of aborting the dump.
std::string toJson(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

constexpr std::string_view kBridgeTemplate = R"JS((() => {
  'use strict';
  const channel = window.chrome.webview;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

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

  channel.addEventListener('message', (event) => {
    const message = event.data;
    if (message === null || typeof message !== 'object') return;
    if (message.kind === 'settle') settle(message.id, message.ok, message.value);
    else if (message.kind === 'event') emit(message.name, message.data);
  });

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
)JS";

void replaceOnce(std::string& text, std::string_view placeholder, const std::string& value) {
    text.replace(text.find(placeholder), placeholder.size(), value);
}

}  // namespace

std::string bridgeScript(std::string_view primaryServer, std::string_view secondaryServer) {
    json methods = json::array();
    for (std::string_view method : kAppMethods) {
        methods.push_back(method);
    }
    json servers = json::object();
    servers["es"] = primaryServer;
    servers["us"] = secondaryServer;
    std::string script(kBridgeTemplate);
    replaceOnce(script, "@METHODS@", toJson(methods));
    replaceOnce(script, "@SERVERS@", toJson(servers));
    return script;
}

std::string settleMessage(std::uint64_t id, const Result<json>& result) {
    json message = {{"kind", "settle"}, {"id", id}, {"ok", result.has_value()}};
    message["value"] = result ? *result : json(result.error());
    return toJson(message);
}

std::string eventMessage(std::string_view name, const json& data) {
    return toJson(json{{"kind", "event"}, {"name", name}, {"data", data}});
}

}  // namespace quintarel::gui::windows
