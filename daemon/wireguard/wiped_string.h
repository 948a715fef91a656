#pragma once

#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>

// Text that can hold a secret (UAPI lines with keys, a relay token). Its characters are wiped when it
// grows into a new buffer and when it goes away, so no copy is left behind in freed memory.
namespace quintarel::wireguard {

// Zeroes every character `text` holds, up to its capacity, and empties it.
inline void wipeString(std::string& text) {
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.clear();
}

class WipedString {
public:
    WipedString() = default;
    WipedString(std::string_view text) { append(text); }
    // Takes over `text`'s buffer: no copy is made.
    static WipedString adopt(std::string&& text) {
        WipedString out;
        out.text_ = std::move(text);
        wipeString(text);
        return out;
    }
    WipedString(const WipedString& other) : WipedString(other.view()) {}
    WipedString& operator=(const WipedString& other) {
        if (this != &other) {
            clear();
            append(other.view());
        }
        return *this;
    }
    ~WipedString() { wipeString(text_); }

    void append(std::string_view more) {
        if (text_.size() + more.size() > text_.capacity()) {
            std::string grown;
            grown.reserve(std::max(text_.size() + more.size(), 2 * text_.capacity()));
            grown.append(text_);
            wipeString(text_);
            text_.swap(grown);
        }
        text_.append(more);
    }
    void clear() { wipeString(text_); }
    // Removes the first `count` characters; the rest moves down within the buffer.
    void erasePrefix(std::size_t count) { text_.erase(0, count); }

    std::string_view view() const { return text_; }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
};

}  // namespace quintarel::wireguard
