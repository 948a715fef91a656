#pragma once

#include <string>

namespace quintarel {

// The system's text for an errno value, as strerror gives it on Linux ("Address already in use").
std::string errnoText(int code);

}  // namespace quintarel
