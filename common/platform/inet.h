#pragma once

// The system's socket addresses and their conversions to and from text: sockaddr_in, sockaddr_in6,
// sockaddr_storage, socklen_t, htons, inet_pton, inet_ntop, AF_INET, AF_INET6, in6_addr.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
