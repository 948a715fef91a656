#include "common/sodium.h"

#include "common/logger.h"

#include <sodium.h>

namespace quintarel {

void ensureSodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            fatal("[!] libsodium could not be initialised");
        }
        return true;
    }();
    (void)ready;
}

}  // namespace quintarel
