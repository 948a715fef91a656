#pragma once

#include "coordinator/clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace quintarel::coordinator {

// The receiver indexes that the members of one room announced in their handshakes, and who announced
// each. An entry lives while it is used and goes after `lifetime` without use; at `capacity` the
// entry unused for longest makes room, so a member announcing indexes in a loop cannot grow memory.
// Not thread-safe: the room table's lock guards it.
class IndexTable {
public:
    IndexTable(std::chrono::seconds lifetime, std::size_t capacity);

    void record(std::uint32_t index, const std::string& owner, Clock::TimePoint now);

    // The owner of `index`, refreshing the entry; none when unknown or aged out.
    std::optional<std::string> lookup(std::uint32_t index, Clock::TimePoint now);

    // Drops every index `owner` announced.
    void forget(const std::string& owner);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::uint32_t index;
        std::string owner;
        Clock::TimePoint lastUsed;
    };
    // Most recently used first.
    using Order = std::list<Entry>;

    void dropAged(Clock::TimePoint now);

    std::chrono::seconds lifetime_;
    std::size_t capacity_;
    Order order_;
    std::unordered_map<std::uint32_t, Order::iterator> entries_;
};

}  // namespace quintarel::coordinator
