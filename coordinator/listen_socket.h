#pragma once

namespace quintarel::coordinator {

// Options for the HTTP listening socket: a restart may reuse the address of connections still closing,
// but a port that another program listens on is refused rather than shared with it.
void setListenSocketOptions(int socket);

}  // namespace quintarel::coordinator
