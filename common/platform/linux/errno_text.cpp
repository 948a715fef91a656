#include "common/platform/errno_text.h"

#include <cstring>

namespace quintarel {

std::string errnoText(int code) {
    return std::strerror(code);
}

}  // namespace quintarel
