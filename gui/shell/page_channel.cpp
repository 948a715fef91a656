#include "gui/shell/page_channel.h"

#include <utility>

namespace quintarel::gui {

PageChannel::PageChannel(Texts texts, Post post) : texts_(texts), post_(std::move(post)) {}

void PageChannel::documentStarted() {
    ++document_;
    loaded_ = false;
}

void PageChannel::documentLoaded() {
    if (detached_) {
        return;
    }
    loaded_ = true;
    std::vector<std::string> events;
    events.swap(pendingEvents_);
    for (const std::string& text : events) {
        post_(text);
    }
}

void PageChannel::emit(std::string_view name, const nlohmann::json& data) {
    if (detached_) {
        return;
    }
    std::string text = texts_.event(name, data);
    if (loaded_) {
        post_(text);
    } else {
        pendingEvents_.push_back(std::move(text));
    }
}

void PageChannel::settle(std::uint64_t document, std::uint64_t id, const Result<nlohmann::json>& result) {
    if (detached_ || document != document_) {
        return;
    }
    post_(texts_.settle(id, result));
}

void PageChannel::detach() {
    detached_ = true;
    pendingEvents_.clear();
}

}  // namespace quintarel::gui
