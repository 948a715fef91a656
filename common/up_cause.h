#pragma once

#include <string_view>

namespace quintarel {

// Why "/up" of the daemon's control API gave no whole tunnel, for the session client to tell the user:
// one code in this header of the reply, beside the status and the one-line text that older clients
// read. Without the header the cause is none of these.
inline constexpr std::string_view kUpCauseHeader = "X-Quintarel-Cause";

namespace up_cause {

// 500: wintun.dll is not in the daemon's folder.
inline constexpr std::string_view kDriverMissing = "driver-missing";
// 500: wintun.dll is there but cannot be loaded, or lacks a function the daemon calls.
inline constexpr std::string_view kDriverUnusable = "driver-unusable";
// 500: the system refused the adapter or its session.
inline constexpr std::string_view kAdapterRefused = "adapter-refused";
// 200: the tunnel runs, but the adapter did not take the virtual IP.
inline constexpr std::string_view kAddressNotApplied = "address-not-applied";
// 200: the tunnel runs with its address, but the adapter did not take the tunnel's MTU.
inline constexpr std::string_view kMtuNotApplied = "mtu-not-applied";

}  // namespace up_cause
}  // namespace quintarel
