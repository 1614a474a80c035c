/*
 * Shuts a socket down through POSIX, ignoring a negative descriptor.
 */
#include "socket_end.h"

#include <sys/socket.h>

namespace zentravo::mqtt {

void endConnection(int fd)
{
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace zentravo::mqtt
