#include "gui/platform/windows/web_message_channel.h"

#include "gui/platform/windows/web_bridge.h"

#include <utility>

namespace quintarel::gui::windows {

void WebMessageChannel::documentStarted() {
    ++document_;
    loaded_ = false;
}

void WebMessageChannel::documentLoaded() {
    if (detached_) {
        return;
    }
    loaded_ = true;
    std::vector<std::string> events;
    events.swap(pendingEvents_);
    for (const std::string& message : events) {
        post_(message);
    }
}

void WebMessageChannel::emit(std::string_view name, const nlohmann::json& data) {
    if (detached_) {
        return;
    }
    std::string message = eventMessage(name, data);
    if (loaded_) {
        post_(message);
    } else {
        pendingEvents_.push_back(std::move(message));
    }
}

void WebMessageChannel::settle(std::uint64_t document, std::uint64_t id, const Result<nlohmann::json>& result) {
    if (detached_ || document != document_) {
        return;
    }
    post_(settleMessage(id, result));
}

void WebMessageChannel::detach() {
    detached_ = true;
    pendingEvents_.clear();
}

}  // namespace quintarel::gui::windows
