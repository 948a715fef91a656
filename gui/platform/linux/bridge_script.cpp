#include "gui/platform/linux/bridge_script.h"

#include <fmt/format.h>

namespace quintarel::gui {

namespace {

using nlohmann::json;

// JSON is valid JavaScript; ASCII-only output also keeps U+2028 and U+2029 out of the source, and
// invalid UTF-8 coming from outside is replaced instead of aborting the dump.
std::string toScriptLiteral(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

// The page side of the bridge. Calls are posted as JSON text; the shell answers each by evaluating
// __quintarelBridge.settle(id, ok, value) and hands over events with __quintarelBridge.emit(name, data).
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  'use strict';
  const channel = window.webkit.messageHandlers[@HANDLER@];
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

  const app = {};
  for (const method of @METHODS@) {
    app[method] = (...args) => call(method, args);
  }

  Object.defineProperty(window, '__quintarelBridge', {
    value: Object.freeze({
      settle(id, ok, value) {
        const entry = pending.get(id);
        if (!entry) return;
        pending.delete(id);
        if (ok) entry.resolve(value);
        else entry.reject(new Error(value));
      },
      emit(name, data) {
        for (const handler of [...(listeners.get(name) || [])]) {
          try {
            handler(data);
          } catch (error) {
            console.error('Error en el manejador de ' + name + ':', error);
          }
        }
      },
    }),
  });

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
    replaceOnce(script, "@HANDLER@", toScriptLiteral(std::string(kBridgeHandlerName)));
    replaceOnce(script, "@METHODS@", toScriptLiteral(methods));
    replaceOnce(script, "@SERVERS@", toScriptLiteral(servers));
    return script;
}

std::string settleScript(std::uint64_t id, const Result<json>& result) {
    if (result) {
        return fmt::format("window.__quintarelBridge.settle({}, true, {});", id, toScriptLiteral(*result));
    }
    return fmt::format("window.__quintarelBridge.settle({}, false, {});", id, toScriptLiteral(result.error()));
}

std::string emitScript(std::string_view name, const json& data) {
    return fmt::format("window.__quintarelBridge.emit({}, {});", toScriptLiteral(std::string(name)),
                       toScriptLiteral(data));
}

}  // namespace quintarel::gui
