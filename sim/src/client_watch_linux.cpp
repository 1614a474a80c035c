// Linux: inotify reports each open of the client side and each last close of an open, a process
// that was killed included, and reports nothing for an open the flag refused. It merges an event
// into the one before it when both are alike and the first is still unread, so two closes in a
// row (a client's and another program's) may count as one: after a close, the holders are
// counted again from /proc where every process's descriptors can be read.

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "zentravo/sim/server.h"

namespace zentravo::sim {

namespace {

// Closes a directory stream on leaving.
struct Dir {
    explicit Dir(const std::string& path) : dir(::opendir(path.c_str())) {}
    ~Dir()
    {
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* dir;
};

// The descriptors of other processes open on `path`; nullopt when a process's could not be read
// (another user's, for a simulator that is not root), so that the count is not known.
std::optional<long> holdersOf(const std::string& path)
{
    Dir processes("/proc");
    if (processes.dir == nullptr) {
        return std::nullopt;
    }
    const std::string self = std::to_string(::getpid());
    long holders = 0;
    while (const dirent* process = ::readdir(processes.dir)) {
        const std::string pid = process->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
            continue;
        }
        const std::string fds = "/proc/" + pid + "/fd";
        Dir descriptors(fds);
        if (descriptors.dir == nullptr) {
            if (errno == ENOENT) {
                continue;  // it ended meanwhile
            }
            return std::nullopt;
        }
        while (const dirent* fd = ::readdir(descriptors.dir)) {
            char target[256];
            const std::string link = fds + "/" + fd->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n > 0 && static_cast<std::size_t>(n) == path.size() && path.compare(0, path.size(), target, n) == 0) {
                ++holders;
            }
        }
    }
    return holders;
}

}  // namespace

ClientWatch ClientWatch::start(const std::string& path, int held)
{
    Fd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (events.get() < 0 || ::inotify_add_watch(events.get(), path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
        return ClientWatch();
    }
    ClientWatch watch;
    watch.events_ = std::move(events);
    // As /proc shows a descriptor's file: the device itself, not a link to it.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        watch.path_ = real;
        std::free(real);
    } else {
        watch.path_ = path;
    }
    watch.held_ = held;
    return watch;
}

bool ClientWatch::update()
{
    if (events_.get() < 0) {
        return false;
    }
    alignas(inotify_event) char buffer[4096];
    bool closed = false;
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
                closed = true;
            }
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    if (closed) {
        if (const std::optional<long> holders = holdersOf(path_)) {
            clients_ = *holders;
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
