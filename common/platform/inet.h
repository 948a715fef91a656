#pragma once

// The system's conversions between IP addresses and their text: inet_pton, inet_ntop, AF_INET,
// AF_INET6, in6_addr.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
