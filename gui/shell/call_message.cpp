#include "gui/shell/call_message.h"

#include "gui/shell/window_calls.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace quintarel::gui {

namespace {

using nlohmann::json;

bool isPageMethod(std::string_view name) {
    return std::ranges::find(kAppMethods, name) != kAppMethods.end() || isWindowMethod(name);
}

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
    if (method != message.end() && method->is_string() && isPageMethod(method->get_ref<const std::string&>()) &&
        args != message.end() && args->is_array()) {
        call.method = method->get<std::string>();
        call.args = *args;
    }
    return call;
}

}  // namespace quintarel::gui
