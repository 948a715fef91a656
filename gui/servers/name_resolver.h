#pragma once

#include "common/result.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::gui {

// Name resolution, behind an interface so that tests can answer with any address list.
class NameResolver {
public:
    virtual ~NameResolver() = default;
    // Every address of `host`, as numeric texts ("192.0.2.1", "2001:db8::1"), in the resolver's order.
    virtual Result<std::vector<std::string>> lookup(std::string_view host) = 0;
};

// The system's resolver.
std::unique_ptr<NameResolver> makeSystemResolver();

}  // namespace quintarel::gui
