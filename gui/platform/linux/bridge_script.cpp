#include "gui/platform/linux/bridge_script.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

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

bool isAppMethod(std::string_view name) {
    return std::ranges::find(kAppMethods, name) != kAppMethods.end();
}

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

namespace {

// The id of a message that is not valid JSON as a whole (a text with a lone surrogate, say). The bridge
// writes the id first, as JSON.stringify keeps the order of the members: {"id":N,...}.
std::optional<std::uint64_t> leadingId(std::string_view text) {
    constexpr std::string_view prefix = R"({"id":)";
    if (!text.starts_with(prefix)) {
        return std::nullopt;
    }
    text.remove_prefix(prefix.size());
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc{} || end == text.data() || end == text.data() + text.size() || *end != ',') {
        return std::nullopt;
    }
    return id;
}

}  // namespace

Result<CallMessage> parseCallMessage(std::string_view text) {
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded()) {
        if (auto id = leadingId(text)) {
            return CallMessage{*id, {}, {}};
        }
    }
    if (!message.is_object()) {
        return fail("el mensaje no es un objeto JSON");
    }
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) {
        return fail("el mensaje no tiene un id válido");
    }
    CallMessage call;
    call.id = id->get<std::uint64_t>();
    auto method = message.find("method");
    auto args = message.find("args");
    if (method != message.end() && method->is_string() && isAppMethod(method->get_ref<const std::string&>()) &&
        args != message.end() && args->is_array()) {
        call.method = method->get<std::string>();
        call.args = *args;
    }
    return call;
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
