#pragma once

#include "common/result.h"

#include <string>

namespace quintarel::daemon {

// 32 bytes from the system's secure random source as 64 lowercase hexadecimal characters.
Result<std::string> makeSessionToken();

}  // namespace quintarel::daemon
