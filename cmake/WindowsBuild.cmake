# The Windows build's settings and libraries. The libraries go under the names that Debian's packages
# give them on Linux: header-only ones through the folder of scripts/windows-deps that holds only them,
# the others as that script builds them (static, for mingw-w64).

# mingw-w64 declares the POSIX localtime_r (on localtime_s) only when asked to.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

find_path(QUINTAREL_HEADER_ONLY_DIR nlohmann/json.hpp REQUIRED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUINTAREL_HEADER_ONLY_DIR}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUINTAREL_HEADER_ONLY_DIR})

find_path(QUINTAREL_SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(QUINTAREL_SODIUM_LIBRARY NAMES libsodium.a REQUIRED)
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
  IMPORTED_LOCATION ${QUINTAREL_SODIUM_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUINTAREL_SODIUM_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)

find_path(QUINTAREL_MICROHTTPD_INCLUDE_DIR microhttpd.h REQUIRED)
find_library(QUINTAREL_MICROHTTPD_LIBRARY NAMES libmicrohttpd.a REQUIRED)
add_library(PkgConfig::MICROHTTPD STATIC IMPORTED)
set_target_properties(PkgConfig::MICROHTTPD PROPERTIES
  IMPORTED_LOCATION ${QUINTAREL_MICROHTTPD_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${QUINTAREL_MICROHTTPD_INCLUDE_DIR}
  INTERFACE_LINK_LIBRARIES ws2_32)

# A static libcrypto needs the system's sockets and certificate store.
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
