#include "coordinator/listen_socket.h"

#include <sys/socket.h>

namespace quintarel::coordinator {

void setListenSocketOptions(int socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace quintarel::coordinator
