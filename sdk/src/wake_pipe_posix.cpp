/*
 * Keeps a byte in a non-blocking pipe from raise() until clear(), so that poll() sees the read end
 * as readable in between. The flag and the pipe change together under the mutex, whichever threads
 * call.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "wake_pipe.h"

namespace zentravo::posix {

namespace {

bool setUp(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

WakePipe::WakePipe()
{
    int ends[2];
    if (::pipe(ends) != 0) {
        return;
    }
    if (!setUp(ends[0]) || !setUp(ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    // Set only once both ends are ready, so a valid read_ means write_ is open too; the destructor
    // relies on that.
    read_ = ends[0];
    write_ = ends[1];
}

WakePipe::~WakePipe()
{
    if (read_ >= 0) {
        ::close(read_);
        ::close(write_);
    }
}

void WakePipe::raise()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (write_ < 0 || raised_) {
        return;
    }
    const std::uint8_t byte = 1;
    while (::write(write_, &byte, 1) < 0 && errno == EINTR) {
    }
    raised_ = true;
}

void WakePipe::clear()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!raised_) {
        return;
    }
    std::uint8_t junk[64];
    // Reads until the pipe is empty, where the non-blocking read() fails instead of hanging; EINTR
    // just tries again.
    for (;;) {
        const ssize_t n = ::read(read_, junk, sizeof junk);
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            break;
        }
    }
    raised_ = false;
}

}  // namespace zentravo::posix
