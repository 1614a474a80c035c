// The test peer's sockets on POSIX.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tcp_peer.h"

namespace zt {

namespace {

int fdOf(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

// Waits for `events` on `fd` until `deadline`; false when the time is up first.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    // A signal can interrupt poll() with EINTR; the loop then works out the time left afresh, so
    // interruptions don't lengthen the wait.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{fd, events, 0};
        // The cast above drops the fraction of a millisecond, so one is added to keep poll() from
        // waking early: with 4.7 ms left it waits 5, not 4.
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        if (ready > 0) {
            // Also true for a hang-up or a socket error, which the accept or recv that follows
            // then reports.
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

PeerSocket::~PeerSocket()
{
    close();
}

PeerSocket::PeerSocket(PeerSocket&& other) noexcept : handle_(other.handle_)
{
    other.handle_ = kNone;
}

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept
{
    // Without this test a self-move would close the socket it is meant to keep.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = kNone;
    }
    return *this;
}

PeerSocket PeerSocket::listenOnLoopback(bool ipv6, int backlog, std::string& why)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    // Owns fd from here on, so the failure return below closes it.
    PeerSocket listener(fd);
    // Zeroed, so the port stays 0, which asks the system to pick one; port() reads it back.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof in4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0) {
        why = std::string(ipv6 ? "::1" : "127.0.0.1") + ": " + std::strerror(errno);
        return {};
    }
    return listener;
}

std::uint16_t PeerSocket::port() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fdOf(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    const in_port_t port = address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                                         : reinterpret_cast<sockaddr_in&>(address).sin_port;
    return ntohs(port);
}

PeerSocket PeerSocket::accept(int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!waitFor(fdOf(handle_), POLLIN, deadline)) {
        return {};
    }
    const int fd = ::accept(fdOf(handle_), nullptr, nullptr);
    if (fd < 0) {
        return {};
    }
    // Turns off Nagle's algorithm, which could hold a small write back until earlier data is
    // acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return PeerSocket(fd);
}

bool PeerSocket::receive(std::size_t count, Bytes& into, int timeoutMs) const
{
    // One deadline covers all the bytes: a sender that trickles them in can't extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint8_t buffer[512];
    while (count > 0) {
        if (!waitFor(fdOf(handle_), POLLIN, deadline)) {
            return false;
        }
        // Asks for no more than is still due, so later bytes stay queued for the next call: of 600
        // bytes, a full first read of 512 leaves 88 to ask for.
        const ssize_t n = ::recv(fdOf(handle_), buffer, count < sizeof buffer ? count : sizeof buffer, 0);
        // Zero means the peer ended the connection; bytes already appended stay in `into`.
        if (n <= 0) {
            return false;
        }
        into.insert(into.end(), buffer, buffer + n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool PeerSocket::send(const Bytes& bytes) const
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would end the test program. send() may take only part of the bytes, hence the
        // loop.
        const ssize_t n = ::send(fdOf(handle_), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void PeerSocket::close()
{
    if (handle_ != kNone) {
        ::close(fdOf(handle_));
        // Marks it empty, so a second close() or the destructor does nothing.
        handle_ = kNone;
    }
}

unsigned long connectionRefusedError()
{
    return ECONNREFUSED;
}

unsigned long connectTimedOutError()
{
    return ETIMEDOUT;
}

}  // namespace zt
