#pragma once
// The far end of a TCP connection for the TCP transport tests, in the test process: plain
// blocking sockets on a loopback address. One file per OS (tcp_peer_posix.cpp,
// tcp_peer_win32.cpp); what the peer does with them is the tests' own, the same everywhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zt {

using Bytes = std::vector<std::uint8_t>;

// A socket, or none. Owns the OS handle (on Windows also a use of Winsock) and closes it on
// destruction.
class PeerSocket {
public:
    PeerSocket() = default;
    ~PeerSocket();
    PeerSocket(PeerSocket&& other) noexcept;
    PeerSocket& operator=(PeerSocket&& other) noexcept;
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // Listens on 127.0.0.1, or ::1 with `ipv6`, at a port the system picks, with room for
    // `backlog` connections not yet accepted. An empty socket where that fails, and `why` says why.
    static PeerSocket listenOnLoopback(bool ipv6, int backlog, std::string& why);

    bool valid() const { return handle_ != kNone; }
    std::uint16_t port() const;
    // The next connection, within `timeoutMs`, sending each write at once; empty if none came.
    PeerSocket accept(int timeoutMs) const;
    // Appends `count` bytes to `into`, waiting up to `timeoutMs` in all; false if they did not
    // all come.
    bool receive(std::size_t count, Bytes& into, int timeoutMs) const;
    bool send(const Bytes& bytes) const;
    void close();

private:
    static constexpr std::intptr_t kNone = -1;
    explicit PeerSocket(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kNone;  // a file descriptor, or a SOCKET
};

// The OS's error codes the transport reports for a refused connection and a connect that ran
// out of time (ECONNREFUSED and ETIMEDOUT, or their WSAE counterparts).
unsigned long connectionRefusedError();
unsigned long connectTimedOutError();

}  // namespace zt
