#include "gui/platform/linux/page_channel.h"

#include "gui/platform/linux/bridge_script.h"

#include <utility>

namespace quintarel::gui {

PageChannel::PageChannel(RunScript run) : run_(std::move(run)) {}

void PageChannel::documentCommitted() {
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
    for (const std::string& script : events) {
        run_(script);
    }
}

void PageChannel::emit(std::string_view name, const nlohmann::json& data) {
    if (detached_) {
        return;
    }
    std::string script = emitScript(name, data);
    if (loaded_) {
        run_(script);
    } else {
        pendingEvents_.push_back(std::move(script));
    }
}

void PageChannel::settle(std::uint64_t document, std::uint64_t id, const Result<nlohmann::json>& result) {
    if (detached_ || document != document_) {
        return;
    }
    run_(settleScript(id, result));
}

void PageChannel::detach() {
    detached_ = true;
    pendingEvents_.clear();
}

}  // namespace quintarel::gui
