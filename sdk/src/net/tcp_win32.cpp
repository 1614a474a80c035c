// Windows TCP layer: Winsock, with getaddrinfo() for the addresses, a non-blocking connect
// bounded with select(), and one non-blocking call for each step after it. Windows raises no
// signal for a send to a closed connection: the send fails.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "deadline.h"
#include "tcp_socket.h"

namespace zentravo::net {

namespace {

// The longest an interrupt waits to be seen by a wait to receive.
constexpr int kInterruptSliceMs = 20;

// One use of Winsock, for as long as a socket object lives. Windows counts the uses, so each
// object starting its own needs no start-up or clean-up for the whole program, and WSACleanup
// never comes while another object still has a socket.
class WinsockUse {
public:
    WinsockUse()
    {
        WSADATA data{};
        error_ = WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockUse()
    {
        if (error_ == 0) {
            WSACleanup();
        }
    }
    WinsockUse(const WinsockUse&) = delete;
    WinsockUse& operator=(const WinsockUse&) = delete;

    int error() const { return error_; }

private:
    int error_ = 0;
};

// The system's text for an error code, without its closing full stop and line end.
std::string systemText(DWORD code)
{
    char text[512];
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                            FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                        nullptr, code, 0, text, sizeof text, nullptr);
    std::string result(text, length);
    while (!result.empty() && (result.back() == ' ' || result.back() == '.' || result.back() == '\r' ||
                               result.back() == '\n')) {
        result.pop_back();
    }
    return result.empty() ? "error " + std::to_string(code) : result;
}

// The set of this one socket.
fd_set only(SOCKET s)
{
    fd_set set{};
    set.fd_count = 1;
    set.fd_array[0] = s;
    return set;
}

// select() for `ms` (below zero: without a limit): its result, as select's.
int selectOne(fd_set* readable, fd_set* writable, fd_set* failed, int ms)
{
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    // The sets name the socket; Windows ignores select's first argument.
    return select(0, readable, writable, failed, ms < 0 ? nullptr : &limit);
}

// A socket for `address`, set up before it connects; INVALID_SOCKET with the error on failure.
SOCKET openSocket(const addrinfo& address, int& error)
{
    // Not inherited by child processes, so that none holds the connection open after we close it.
    const SOCKET s = WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    u_long nonBlocking = 1;
    // A request is one small write: it goes out at once instead of waiting for the
    // acknowledgement of the previous one.
    const BOOL noDelay = TRUE;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay) != 0) {
        error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Connects `s` to `address` by `deadline` (none when not `bounded`), or until `interrupted` is
// raised (WSAECANCELLED), which it looks at every kInterruptSliceMs. Returns 0 or the error.
int connectBy(SOCKET s, const addrinfo& address, bool bounded, Clock::time_point deadline,
              const std::atomic<bool>& interrupted)
{
    if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) {
        return 0;
    }
    const int started = WSAGetLastError();
    if (started != WSAEWOULDBLOCK) {
        return started;
    }
    int ready = 0;
    while (ready == 0) {
        if (interrupted.load()) {
            return WSAECANCELLED;
        }
        const int wait = bounded ? millisecondsUntil(deadline) : kInterruptSliceMs;
        if (wait == 0) {
            return WSAETIMEDOUT;
        }
        // Done shows as writable, failed as an exception.
        fd_set writable = only(s);
        fd_set failed = only(s);
        ready = selectOne(nullptr, &writable, &failed, std::min(wait, kInterruptSliceMs));
        if (ready == SOCKET_ERROR) {
            return WSAGetLastError();
        }
    }
    int error = 0;
    int length = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return WSAGetLastError();
    }
    return error;
}

// One call moves at most what an int counts; the client's frames are far smaller.
int callSize(std::size_t size)
{
    return static_cast<int>(std::min<std::size_t>(size, static_cast<std::size_t>(std::numeric_limits<int>::max())));
}

bool wouldBlock(int error)
{
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

}  // namespace

struct Socket::Native {
    WinsockUse winsock;
    SOCKET s = INVALID_SOCKET;
    // Raised by interrupt(); a wait to receive looks at it in slices of kInterruptSliceMs, since
    // select() waits on sockets only.
    std::atomic<bool> interrupted{false};
};

Socket::Socket() : native_(std::make_unique<Native>()) {}

Socket::~Socket()
{
    close();
}

bool Socket::isOpen() const
{
    return native_->s != INVALID_SOCKET;
}

bool Socket::connect(const std::string& host, bool literal, std::uint16_t port, std::uint32_t limitMs,
                     unsigned long& osError, std::string& detail)
{
    close();
    osError = 0;
    detail.clear();
    if (native_->winsock.error() != 0) {
        osError = static_cast<unsigned long>(native_->winsock.error());
        detail = "Winsock did not start: " + systemText(osError);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (literal ? AI_NUMERICHOST : 0);
    addrinfo* list = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (resolved != 0) {
        osError = static_cast<unsigned long>(resolved);
        detail = "cannot resolve " + host + ": " + systemText(osError);
        return false;
    }
    const std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> addresses(list, freeaddrinfo);
    const bool bounded = limitMs > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    int error = 0;
    for (const addrinfo* address = list; address != nullptr; address = address->ai_next) {
        const SOCKET s = openSocket(*address, error);
        if (s == INVALID_SOCKET) {
            continue;
        }
        error = connectBy(s, *address, bounded, deadline, native_->interrupted);
        if (error == 0) {
            native_->s = s;
            return true;
        }
        closesocket(s);
        if ((bounded && Clock::now() >= deadline) || error == WSAECANCELLED) {
            break;  // the limit is for all addresses together
        }
    }
    osError = static_cast<unsigned long>(error);
    return false;
}

Ready Socket::wait(bool forWrite, int ms)
{
    if (forWrite) {
        fd_set set = only(native_->s);
        const int ready = selectOne(nullptr, &set, nullptr, ms);
        if (ready == SOCKET_ERROR) {
            return Ready::failed;
        }
        return ready > 0 ? Ready::yes : Ready::no;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (native_->interrupted.load()) {
            return Ready::woken;
        }
        const int left = ms < 0 ? kInterruptSliceMs : millisecondsUntil(deadline);
        fd_set set = only(native_->s);
        const int ready = selectOne(&set, nullptr, nullptr, std::min(left, kInterruptSliceMs));
        if (ready == SOCKET_ERROR) {
            return Ready::failed;
        }
        // An ended or broken connection shows as ready; the next receive or send reports it.
        if (ready > 0) {
            return Ready::yes;
        }
        if (ms >= 0 && left <= kInterruptSliceMs) {
            return Ready::no;
        }
    }
}

void Socket::interrupt()
{
    native_->interrupted.store(true);
}

void Socket::clearInterrupt()
{
    native_->interrupted.store(false);
}

Io Socket::receive(std::uint8_t* buffer, std::size_t size)
{
    const int n = recv(native_->s, reinterpret_cast<char*>(buffer), callSize(size), 0);
    if (n > 0) {
        return {Io::Status::moved, static_cast<std::size_t>(n)};
    }
    if (n == 0) {
        return {Io::Status::closed, 0};
    }
    return {wouldBlock(WSAGetLastError()) ? Io::Status::wouldBlock : Io::Status::failed, 0};
}

Io Socket::send(const std::uint8_t* data, std::size_t size)
{
    const int n = ::send(native_->s, reinterpret_cast<const char*>(data), callSize(size), 0);
    if (n >= 0) {
        return {Io::Status::moved, static_cast<std::size_t>(n)};
    }
    return {wouldBlock(WSAGetLastError()) ? Io::Status::wouldBlock : Io::Status::failed, 0};
}

std::size_t Socket::available()
{
    u_long count = 0;
    if (ioctlsocket(native_->s, FIONREAD, &count) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

bool Socket::ended() const
{
    fd_set set = only(native_->s);
    if (selectOne(&set, nullptr, nullptr, 0) <= 0) {
        return false;
    }
    char next = 0;
    const int n = recv(native_->s, &next, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && !wouldBlock(WSAGetLastError()));
}

void Socket::close()
{
    if (native_->s == INVALID_SOCKET) {
        return;
    }
    closesocket(native_->s);
    native_->s = INVALID_SOCKET;
}

}  // namespace zentravo::net
