#pragma once
// The TCP layer: the only place where the TCP transports meet the operating system. One
// implementation file per OS, each call one non-blocking step; the waiting and the timeout
// rules are the transport's, above this, the same on every system.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zentravo::net {

// What a wait saw: the socket is ready, the time is up (or a signal came), the wait failed, or
// interrupt() ended it.
enum class Ready { yes, no, failed, woken };

// Outcome of one receive or send that does not wait.
struct Io {
    enum class Status { moved, wouldBlock, closed, failed };
    Status status = Status::failed;
    std::size_t count = 0;  // bytes moved when `moved`
};

// A connected TCP socket, or none. Owns the OS handle (and on Windows the use of Winsock) and
// closes it on destruction.
class Socket {
public:
    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Resolves `host` (when `literal`, only as a numeric address, never looked up as a name) and
    // tries each address in turn until one takes the connection, all within `limitMs` after the
    // resolver answered; 0 leaves the limit to the system. The socket is non-blocking, not
    // inherited by child processes, sends small writes at once (TCP_NODELAY), and a send to a
    // closed connection fails instead of raising a signal. On failure the socket stays closed,
    // `osError` holds the OS error (0 when the resolver had none to give) and `detail` what
    // the resolver said, when it failed.
    bool connect(const std::string& host, bool literal, std::uint16_t port, std::uint32_t limitMs,
                 unsigned long& osError, std::string& detail);

    // Waits up to `ms` (below zero: without a limit) until a receive, or with `forWrite` a send,
    // would not block, which includes the moment the connection ends or breaks. A wait to
    // receive ends at once while interrupt() is raised.
    Ready wait(bool forWrite, int ms);
    Io receive(std::uint8_t* buffer, std::size_t size);
    Io send(const std::uint8_t* data, std::size_t size);
    // How many received bytes wait to be read.
    std::size_t available();
    // Whether the connection has ended (the peer closed it, or it broke) with nothing received
    // left to read before the end; one look that does not wait and reads nothing.
    bool ended() const;

    // Raises the interrupt, from any thread at any time; it stays raised until cleared.
    void interrupt();
    void clearInterrupt();

    void close();
    bool isOpen() const;

private:
    struct Native;  // the OS handle, defined by each OS file
    std::unique_ptr<Native> native_;
};

}  // namespace zentravo::net
