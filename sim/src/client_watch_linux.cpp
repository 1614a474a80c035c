// Linux: inotify reports each open of the client side and each last close of an open, a process
// that was killed included, and reports nothing for an open the flag refused.

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "zentravo/sim/server.h"

namespace zentravo::sim {

ClientWatch ClientWatch::start(const std::string& path, int held)
{
    Fd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (events.get() < 0 || ::inotify_add_watch(events.get(), path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        return ClientWatch();
    }
    ClientWatch watch;
    watch.events_ = std::move(events);
    watch.held_ = held;
    return watch;
}

bool ClientWatch::update()
{
    if (events_.get() < 0) {
        return false;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(events_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // all taken
        }
        for (ssize_t at = 0; at < n;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                countLost_ = true;
            }
            if ((event.mask & IN_OPEN) != 0) {
                ++clients_;
            }
            if ((event.mask & IN_CLOSE) != 0) {
                --clients_;
            }
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    int exclusive = 0;
    if (countLost_ || clients_ > 0 || ::ioctl(held_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) {
        return false;
    }
    ::ioctl(held_, TIOCNXCL);
    // A client whose open is not counted yet may have set the flag itself just before: put it
    // back for that client, whose close is then counted like any other.
    int unread = 0;
    if (::ioctl(events_.get(), FIONREAD, &unread) == 0 && unread > 0) {
        ::ioctl(held_, TIOCEXCL);
        return false;
    }
    return true;
}

}  // namespace zentravo::sim
