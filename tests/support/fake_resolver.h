#pragma once

#include "common/result.h"
#include "gui/servers/name_resolver.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::testing {

// Answers name lookups from a table and keeps the names it was asked, in order; a name that is not in
// the table fails.
class FakeResolver final : public gui::NameResolver {
public:
    void answer(std::string host, std::vector<std::string> addresses) {
        std::lock_guard lock(mu_);
        table_.insert_or_assign(std::move(host), std::move(addresses));
    }

    Result<std::vector<std::string>> lookup(std::string_view host) override {
        std::lock_guard lock(mu_);
        asked_.emplace_back(host);
        auto found = table_.find(host);
        if (found == table_.end()) {
            return fail("lookup " + std::string(host) + ": no such host");
        }
        return found->second;
    }

    std::vector<std::string> asked() const {
        std::lock_guard lock(mu_);
        return asked_;
    }

    int lookups() const { return static_cast<int>(asked().size()); }

private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<std::string>, std::less<>> table_;
    std::vector<std::string> asked_;
};

}  // namespace quintarel::testing
