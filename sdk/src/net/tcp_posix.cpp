// POSIX TCP layer: getaddrinfo() for the addresses, a non-blocking connect bounded with poll(),
// and one non-blocking call for each step after it.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "../wake_pipe.h"
#include "deadline.h"
#include "tcp_socket.h"

namespace zentravo::net {

namespace {

// A send to a connection the peer has closed raises SIGPIPE, which ends the program, unless
// the send says otherwise (MSG_NOSIGNAL) or, where there is no such flag, the socket does
// (SO_NOSIGPIPE, set in openSocket).
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// A socket for `address`, set up before it connects; -1 with errno set on failure.
int openSocket(const addrinfo& address)
{
#ifdef SOCK_CLOEXEC
    // Closed on exec from its creation, so that a child another thread starts in the meantime
    // cannot inherit the connection and hold it open after we close it.
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    bool ok = true;
#else
    const int fd = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    bool ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
#endif
    const int flags = ::fcntl(fd, F_GETFL);
    ok = ok && flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    // A request is one small write: it goes out at once instead of waiting for the
    // acknowledgement of the previous one.
    const int one = 1;
    ok = ok && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
#ifdef SO_NOSIGPIPE
    ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#endif
    if (!ok) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Connects `fd` to `address` by `deadline` (none when not `bounded`), or until `wake` is raised
// (ECANCELED). Returns 0 or the error.
int connectBy(int fd, const addrinfo& address, bool bounded, Clock::time_point deadline, int wake)
{
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        return 0;
    }
    // Interrupted, the connection still goes on being made, as when it is in progress.
    if (errno != EINPROGRESS && errno != EINTR) {
        return errno;
    }
    for (;;) {
        const int wait = bounded ? millisecondsUntil(deadline) : -1;
        if (wait == 0) {
            return ETIMEDOUT;
        }
        pollfd fds[2]{{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(fds, wake >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        if (ready > 0 && fds[1].revents != 0) {
            return ECANCELED;
        }
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                return errno;
            }
            return error;
        }
    }
}

}  // namespace

struct Socket::Native {
    int fd = -1;
    posix::WakePipe wake;
};

Socket::Socket() : native_(std::make_unique<Native>()) {}

Socket::~Socket()
{
    close();
}

bool Socket::isOpen() const
{
    return native_->fd >= 0;
}

bool Socket::connect(const std::string& host, bool literal, std::uint16_t port, std::uint32_t limitMs,
                     unsigned long& osError, std::string& detail)
{
    close();
    osError = 0;
    detail.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (literal ? AI_NUMERICHOST : 0);
    addrinfo* list = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (resolved != 0) {
        osError = resolved == EAI_SYSTEM ? static_cast<unsigned long>(errno) : 0;
        detail = "cannot resolve " + host + ": " + ::gai_strerror(resolved);
        return false;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(list, ::freeaddrinfo);
    const bool bounded = limitMs > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    int error = 0;
    for (const addrinfo* address = list; address != nullptr; address = address->ai_next) {
        const int fd = openSocket(*address);
        if (fd < 0) {
            error = errno;
            continue;
        }
        error = connectBy(fd, *address, bounded, deadline, native_->wake.fd());
        if (error == 0) {
            native_->fd = fd;
            return true;
        }
        ::close(fd);
        if ((bounded && Clock::now() >= deadline) || error == ECANCELED) {
            break;  // the limit is for all addresses together
        }
    }
    osError = static_cast<unsigned long>(error);
    return false;
}

Ready Socket::wait(bool forWrite, int ms)
{
    const int wake = forWrite ? -1 : native_->wake.fd();
    pollfd fds[2]{{native_->fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {wake, POLLIN, 0}};
    const pollfd& pfd = fds[0];
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, ms);
    if (ready < 0) {
        return errno == EINTR ? Ready::no : Ready::failed;
    }
    if (fds[1].revents != 0) {
        return Ready::woken;
    }
    if (ready == 0) {
        return Ready::no;
    }
    // A hang-up or an error comes with POLLHUP or POLLERR; the next receive or send reports it.
    return (pfd.revents & POLLNVAL) ? Ready::failed : Ready::yes;
}

Io Socket::receive(std::uint8_t* buffer, std::size_t size)
{
    const ssize_t n = ::recv(native_->fd, buffer, size, 0);
    if (n > 0) {
        return {Io::Status::moved, static_cast<std::size_t>(n)};
    }
    if (n == 0) {
        return {Io::Status::closed, 0};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return {Io::Status::wouldBlock, 0};
    }
    return {Io::Status::failed, 0};
}

Io Socket::send(const std::uint8_t* data, std::size_t size)
{
    const ssize_t n = ::send(native_->fd, data, size, kSendFlags);
    if (n >= 0) {
        return {Io::Status::moved, static_cast<std::size_t>(n)};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return {Io::Status::wouldBlock, 0};
    }
    return {Io::Status::failed, 0};
}

std::size_t Socket::available()
{
    int count = 0;
    if (::ioctl(native_->fd, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

bool Socket::ended() const
{
    pollfd pfd{native_->fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) {
        return false;
    }
    std::uint8_t next = 0;
    const ssize_t n = ::recv(native_->fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Socket::interrupt()
{
    native_->wake.raise();
}

void Socket::clearInterrupt()
{
    native_->wake.clear();
}

void Socket::close()
{
    if (native_->fd < 0) {
        return;
    }
    ::close(native_->fd);
    native_->fd = -1;
}

}  // namespace zentravo::net
