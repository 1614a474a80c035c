/*
 * Provides a pseudo-terminal pair as a serial line, and a relay between two such lines. Patch runs
 * one thread that alone reads, writes and closes the plugged controller's descriptor once plug()
 * has handed it over. plug() and inject() leave their work in fields under the mutex and write a
 * byte to a pipe, which wakes the thread out of poll(). Client bytes go up to the controller, and
 * its bytes and the injected ones go down to the client.
 */
#include "pty.h"

#include "posix_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace zt {

namespace {

constexpr const char* kWho = "pseudo-terminal";

using Clock = std::chrono::steady_clock;

}  // namespace

Pty::Pty()
{
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        posix::fail(kWho, "posix_openpt");
    }
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
        ::close(master_);
        posix::fail(kWho, "grantpt/unlockpt/ptsname");
    }
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        ::close(master_);
        posix::fail(kWho, "open " + slavePath_);
    }
    // Raw, so that every byte passes unchanged before the client sets the line up. The line
    // settings of a pseudo-terminal are the slave's; the client sets them again when it connects.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
}

Pty::~Pty()
{
    hangUp();
    if (slave_ >= 0) {
        ::close(slave_);
    }
}

void Pty::hangUp()
{
    // Closing the master hangs up every open slave descriptor: the client's reads and writes
    // fail from then on.
    if (slave_ >= 0) {
        ::close(slave_);
        // The -1 lets hangUp() be called again, as the destructor does, without closing a number
        // that may since have been reused.
        slave_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

std::vector<unsigned char> Pty::readMaster(std::chrono::milliseconds window, std::size_t atLeast)
{
    std::vector<unsigned char> bytes;
    const Clock::time_point deadline = Clock::now() + window;
    // With atLeast 0 the whole window is waited out. More than atLeast can come back, since a read
    // takes what is there: for 8, chunks of 5 and 20 bytes return 25.
    while (atLeast == 0 || bytes.size() < atLeast) {
        const int wait = posix::remainingMs(deadline);
        if (wait == 0) {
            break;
        }
        pollfd pfd{master_, POLLIN, 0};
        if (::poll(&pfd, 1, wait) <= 0) {
            // Nothing came or a signal broke in; the deadline test above ends the loop when time
            // is up.
            continue;
        }
        unsigned char chunk[512];
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

void Pty::writeMaster(const std::vector<unsigned char>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            posix::fail(kWho, "write to pty master");
        }
        // A write may take only part: 8 of 13 bytes leaves 5 for the next round.
        done += static_cast<std::size_t>(n);
    }
}

Patch::Patch()
{
    int fds[2];
    // Non-blocking, so that run() can empty the pipe and stop when nothing is left in it.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        posix::fail(kWho, "pipe");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    // Started last, since run() uses both the pipe and the pseudo-terminal.
    thread_ = std::thread([this] { run(); });
}

Patch::~Patch()
{
    // Set before the wake-up byte, so that the thread it wakes sees the flag; without the byte,
    // poll() could sleep on for up to a second.
    stop_ = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    thread_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void Patch::plug(const std::string& path)
{
    // -1 stands for nothing plugged in. The open is done here, so a bad path throws in the caller
    // and leaves the present controller plugged in.
    int fd = -1;
    if (!path.empty()) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            posix::fail(kWho, "open " + path);
        }
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    pending_ = true;
    pendingFd_ = fd;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    // The wait releases the mutex, which run() needs to take the descriptor over. From then on
    // run() closes it.
    changed_.wait(lock, [this] { return !pending_; });
}

void Patch::inject(const std::vector<unsigned char>& bytes)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    injected_.insert(injected_.end(), bytes.begin(), bytes.end());
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
}

namespace {

// Writes all of `bytes` to a descriptor in non-blocking mode; a pseudo-terminal takes a
// frame's worth at once, so the short wait is only for safety.
void writeAll(int fd, const unsigned char* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 10);
        } else {
            // On any other error the rest of the bytes is dropped, as on a line that has gone.
            return;
        }
    }
}

}  // namespace

void Patch::run()
{
    int upstream = -1;
    while (!stop_) {
        pollfd fds[3] = {{wakeRead_, POLLIN, 0}, {pty_.master(), POLLIN, 0}, {upstream, POLLIN, 0}};
        // Only the front of the array is polled: 1 entry once the client's line is hung up, 2 with
        // no controller, 3 with one.
        const nfds_t count = upstream >= 0 ? 3 : (pty_.master() >= 0 ? 2 : 1);
        if (::poll(fds, count, 1000) < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Empties the pipe before looking at the fields, so several wake-ups are served in one
            // pass and a later one still ends the next poll().
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
            std::vector<unsigned char> injected;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (pending_) {
                    if (upstream >= 0) {
                        ::close(upstream);
                    }
                    // The old descriptor is closed before plug() is told, which is what lets its
                    // caller destroy the old controller.
                    upstream = pendingFd_;
                    pending_ = false;
                    changed_.notify_all();
                }
                // Taken out under the lock but written after it, so a slow write does not hold up
                // plug() or inject().
                injected.swap(injected_);
            }
            if (!injected.empty() && pty_.master() >= 0) {
                writeAll(pty_.master(), injected.data(), injected.size());
            }
            continue;  // the descriptors may have changed under this poll
        }
        unsigned char chunk[512];
        if (count >= 2 && (fds[1].revents & POLLIN)) {
            const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
            // With no controller the bytes are still read, then dropped, so that a later one does
            // not receive old requests.
            if (n > 0 && upstream >= 0) {
                writeAll(upstream, chunk, static_cast<std::size_t>(n));
            }
        }
        if (count == 3 && fds[2].revents != 0) {
            const ssize_t n = ::read(upstream, chunk, sizeof chunk);
            if (n > 0) {
                writeAll(pty_.master(), chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The controller hung its line up: so does the client's line.
                ::close(upstream);
                upstream = -1;
                pty_.hangUp();
                hungUp_ = true;
            }
        }
    }
    if (upstream >= 0) {
        ::close(upstream);
    }
}

}  // namespace zt
