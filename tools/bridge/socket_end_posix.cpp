/*
 * Shuts a socket down in both directions but leaves its descriptor open.
 */
#include "socket_end.h"

#include <sys/socket.h>

namespace zentravo::bridge {

void endConnection(int fd)
{
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace zentravo::bridge
