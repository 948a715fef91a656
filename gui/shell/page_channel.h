#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::gui {

// What the shell sends into the page, on the shell's own thread: call results and events. Events wait
// until the page has loaded, and then go in the order they were emitted. A result belongs to the
// document that made the call; once another document has replaced it (a reload), the result is dropped.
// Each shell says how a result and an event are written for its web view (a script to run, or a web
// message) and how that text reaches the page.
class PageChannel {
public:
    struct Texts {
        std::string (*settle)(std::uint64_t id, const Result<nlohmann::json>& result);
        std::string (*event)(std::string_view name, const nlohmann::json& data);
    };
    // Hands one text of `Texts` to the page.
    using Post = std::function<void(const std::string& text)>;

    PageChannel(Texts texts, Post post);

    // Identifies the current document; a call remembers it to settle its promise later.
    std::uint64_t document() const { return document_; }

    // A new document has taken the place of the old one; its events wait until it has loaded.
    void documentStarted();

    // The current document has finished loading: queued events are delivered.
    void documentLoaded();

    void emit(std::string_view name, const nlohmann::json& data);

    void settle(std::uint64_t document, std::uint64_t id, const Result<nlohmann::json>& result);

    // The web view is gone: nothing is posted any more.
    void detach();

private:
    Texts texts_;
    Post post_;
    std::uint64_t document_ = 0;
    bool loaded_ = false;
    bool detached_ = false;
    std::vector<std::string> pendingEvents_;
};

}  // namespace quintarel::gui
