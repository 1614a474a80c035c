#pragma once
// The one operating-system call the MQTT session makes itself, on the client library's socket.

namespace zentravo::mqtt {

// Ends both directions of the connection on `fd` and leaves the descriptor open for its owner,
// whose next read then sees the end.
void endConnection(int fd);

}  // namespace zentravo::mqtt
