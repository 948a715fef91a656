#include "coordinator/index_table.h"

namespace quintarel::coordinator {

IndexTable::IndexTable(std::chrono::seconds lifetime, std::size_t capacity)
    : lifetime_(lifetime), capacity_(capacity == 0 ? 1 : capacity) {}

void IndexTable::record(std::uint32_t index, const std::string& owner, Clock::TimePoint now) {
    dropAged(now);
    if (auto found = entries_.find(index); found != entries_.end()) {
        order_.erase(found->second);
        entries_.erase(found);
    }
    while (entries_.size() >= capacity_) {
        entries_.erase(order_.back().index);
        order_.pop_back();
    }
    order_.push_front(Entry{index, owner, now});
    entries_.emplace(index, order_.begin());
}

std::optional<std::string> IndexTable::lookup(std::uint32_t index, Clock::TimePoint now) {
    dropAged(now);
    auto found = entries_.find(index);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    found->second->lastUsed = now;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->owner;
}

void IndexTable::forget(const std::string& owner) {
    for (auto it = order_.begin(); it != order_.end();) {
        if (it->owner == owner) {
            entries_.erase(it->index);
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
}

void IndexTable::dropAged(Clock::TimePoint now) {
    // The list is ordered by last use, so aged entries sit together at its end.
    while (!order_.empty() && now - order_.back().lastUsed >= lifetime_) {
        entries_.erase(order_.back().index);
        order_.pop_back();
    }
}

}  // namespace quintarel::coordinator
