// The test peer's sockets on Windows. Each open socket holds a use of Winsock, started before
// it and ended after it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

#include "tcp_peer.h"

namespace zt {

namespace {

SOCKET socketOf(std::intptr_t handle)
{
    return static_cast<SOCKET>(handle);
}

// Winsock counts its starts: each success here must be matched by one WSACleanup(), in adopt()
// when no socket results or in close().
bool startWinsock()
{
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

// Waits until `s` is readable or `deadline` passes; false when the time is up first.
bool readableBy(SOCKET s, std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    // A Winsock fd_set is a count and an array of handles, not a bit mask, so filling in one entry
    // selects `s` whatever its value.
    fd_set set{};
    set.fd_count = 1;
    set.fd_array[0] = s;
    timeval limit{};
    // Splits the time into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
    limit.tv_sec = static_cast<long>(left.count() / 1000);
    limit.tv_usec = static_cast<long>(left.count() % 1000) * 1000;
    // Winsock ignores the first argument. A negative result, an error, counts as not readable.
    return select(0, &set, nullptr, nullptr, &limit) > 0;
}

// A socket of its own Winsock use, or none (and the use ended).
std::intptr_t adopt(SOCKET s)
{
    // Call this once after a successful startWinsock(): a valid socket carries that use until
    // close(), a failed one ends it here.
    if (s == INVALID_SOCKET) {
        WSACleanup();
        return -1;
    }
    return static_cast<std::intptr_t>(s);
}

}  // namespace

PeerSocket::~PeerSocket()
{
    close();
}

PeerSocket::PeerSocket(PeerSocket&& other) noexcept : handle_(other.handle_)
{
    // The Winsock use moves along with the handle, so emptying the source keeps closesocket() and
    // WSACleanup() to one call each.
    other.handle_ = kNone;
}

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept
{
    // A self-move must not reach close(), which would end the very socket being kept.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = kNone;
    }
    return *this;
}

PeerSocket PeerSocket::listenOnLoopback(bool ipv6, int backlog, std::string& why)
{
    if (!startWinsock()) {
        why = "WSAStartup failed";
        return {};
    }
    const std::intptr_t handle = adopt(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (handle == kNone) {
        why = "socket: error " + std::to_string(WSAGetLastError());
        return {};
    }
    // Owns the socket and its Winsock use, so a failed bind or listen releases both on return.
    PeerSocket listener(handle);
    sockaddr_storage address{};
    int length = 0;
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
    if (bind(socketOf(handle), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(socketOf(handle), backlog) != 0) {
        why = std::string(ipv6 ? "::1" : "127.0.0.1") + ": error " + std::to_string(WSAGetLastError());
        return {};
    }
    return listener;
}

std::uint16_t PeerSocket::port() const
{
    sockaddr_storage address{};
    int length = sizeof address;
    // Fails on an empty socket as well, giving port 0.
    if (getsockname(socketOf(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    const u_short port = address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                                       : reinterpret_cast<sockaddr_in&>(address).sin_port;
    return ntohs(port);
}

PeerSocket PeerSocket::accept(int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The wait comes first, so a timeout leaves no Winsock use to end; the accepted socket needs
    // one apart from the listener's.
    if (!readableBy(socketOf(handle_), deadline) || !startWinsock()) {
        return {};
    }
    const std::intptr_t handle = adopt(::accept(socketOf(handle_), nullptr, nullptr));
    if (handle == kNone) {
        return {};
    }
    // Without this, Nagle's algorithm could delay a small write that follows another.
    const BOOL noDelay = TRUE;
    setsockopt(socketOf(handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    return PeerSocket(handle);
}

bool PeerSocket::receive(std::size_t count, Bytes& into, int timeoutMs) const
{
    // The limit is for the whole count, not for each recv.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[512];
    while (count > 0) {
        if (!readableBy(socketOf(handle_), deadline)) {
            return false;
        }
        const int n = recv(socketOf(handle_), buffer, static_cast<int>(count < sizeof buffer ? count : sizeof buffer), 0);
        if (n <= 0) {
            // Either the peer closed (0) or recv failed; what came before stays in `into`.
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
        const int n = ::send(socketOf(handle_), reinterpret_cast<const char*>(bytes.data() + sent),
                             static_cast<int>(bytes.size() - sent), 0);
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
        // The socket must go first: the last WSACleanup() ends Winsock for the process, and later
        // socket calls fail.
        closesocket(socketOf(handle_));
        WSACleanup();
        handle_ = kNone;
    }
}

unsigned long connectionRefusedError()
{
    return WSAECONNREFUSED;
}

unsigned long connectTimedOutError()
{
    return WSAETIMEDOUT;
}

}  // namespace zt
