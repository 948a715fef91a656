#pragma once

#include <cstdint>

namespace quintarel::coordinator {

// Raises the process's soft limit of open descriptors to its hard limit, since every waiting room
// watch holds a connection; returns the limit now in force.
std::uint64_t raiseDescriptorLimit();

}  // namespace quintarel::coordinator
