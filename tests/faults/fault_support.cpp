/*
 * Gives the fault tests a fake serial line they can cut, swap or feed, a tap on console output and
 * control of child programs. Bytes from the client reach the pseudo-terminal's master side, where
 * a test reads them directly or a relay thread passes them to the plugged controller and carries
 * the answers back. The test thread hands that relay its changes through fields under one mutex,
 * then writes to a pipe so that the relay's poll returns. Child programs are started through one
 * spawn helper, which either sends their output to pipes that are read until both close or
 * discards it.
 */
#include "fault_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "pty_controller.h"

namespace faults {

namespace {

// The message ends in the errno number, so errno must still hold the failure when this is called.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::to_string(errno));
}

// Clamped at 0 because poll takes a negative timeout as no limit. Part milliseconds are cut off,
// so 0.9 ms left gives 0, which the callers treat as expired.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

Pty::Pty()
{
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        fail("openpty");
    }
    // Raw on both sides so that every byte passes unchanged before the client configures it.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    slavePath_ = name;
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
        // The -1 marks let this run twice, as it does when a test hangs up and the destructor
        // follows.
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
    // With atLeast 0 the loop collects for the whole window. Chunks are kept whole, so the result
    // can be longer than atLeast.
    while (atLeast == 0 || bytes.size() < atLeast) {
        const int wait = remainingMs(deadline);
        if (wait == 0) {
            break;
        }
        pollfd pfd{master_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
        if (::poll(&pfd, 1, wait) <= 0) {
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
            fail("write to pty master");
        }
        // A write may take only part of the bytes; the next one resumes after them.
        done += static_cast<std::size_t>(n);
    }
}

Patch::Patch()
{
    int fds[2];
    // Non-blocking, so the relay's drain loop ends once the pipe is empty and a full pipe cannot
    // block a writer that holds the mutex.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("pipe");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    // Started last, since the thread polls the pipe straight away.
    thread_ = std::thread([this] { run(); });
}

Patch::~Patch()
{
    // Set before the wake byte, so the woken thread sees it at its loop test. Without the byte the
    // join could wait out the 1000 ms poll. The pipe is closed only after the join, as the thread
    // still reads it.
    stop_ = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    thread_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void Patch::plug(const std::string& path)
{
    int fd = -1;
    if (!path.empty()) {
        // Opened on the caller's thread, so a failure throws here and leaves the present
        // controller plugged in. O_NOCTTY keeps the line from becoming the process's controlling
        // terminal.
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            fail("open " + path);
        }
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A separate flag is needed because -1 is a valid pending value: it unplugs. The relay owns
    // the descriptor once it has taken it.
    pending_ = true;
    pendingFd_ = fd;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    // Waiting releases the mutex, which the relay needs to make the swap.
    changed_.wait(lock, [this] { return !pending_; });
}

void Patch::inject(const std::vector<unsigned char>& bytes)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only queued here; the relay thread does the writing, so these bytes cannot land inside a
    // chunk it is forwarding.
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
        // The entries are ordered so that a shorter count leaves out the missing ones. With no
        // controller plugged in the count is 2, and after a hang-up it is 1, the wake pipe alone.
        const nfds_t count = upstream >= 0 ? 3 : (pty_.master() >= 0 ? 2 : 1);
        if (::poll(fds, count, 1000) < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Several wake bytes may have piled up; one pass serves them all, because the fields
            // under the mutex hold the whole request.
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
            std::vector<unsigned char> injected;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (pending_) {
                    if (upstream >= 0) {
                        ::close(upstream);
                    }
                    upstream = pendingFd_;
                    pending_ = false;
                    // Notified after the old descriptor is closed, which is what lets the caller
                    // of plug destroy the old controller.
                    changed_.notify_all();
                }
                // Taken under the lock but written after it, so a slow write does not hold up the
                // test thread.
                injected.swap(injected_);
            }
            if (!injected.empty() && pty_.master() >= 0) {
                writeAll(pty_.master(), injected.data(), injected.size());
            }
            continue;  // the descriptors may have changed under this poll
        }
        unsigned char chunk[512];
        if (count >= 2 && (fds[1].revents & POLLIN)) {
            // Read even with nothing plugged in, so that old requests are discarded and do not
            // reach the next controller.
            const ssize_t n = ::read(pty_.master(), chunk, sizeof chunk);
            if (n > 0 && upstream >= 0) {
                writeAll(upstream, chunk, static_cast<std::size_t>(n));
            }
        }
        // Tests for any event, not just POLLIN, because a hang-up can be reported without it.
        if (count == 3 && fds[2].revents != 0) {
            const ssize_t n = ::read(upstream, chunk, sizeof chunk);
            if (n > 0) {
                writeAll(pty_.master(), chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The controller hung its line up: so does the client's line.
                ::close(upstream);
                upstream = -1;
                pty_.hangUp();
                // Set after the hang-up, so a test that sees true finds the client's line already
                // closed.
                hungUp_ = true;
            }
        }
    }
    if (upstream >= 0) {
        ::close(upstream);
    }
}

Capture::Capture(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf(&buffer_)) {}

Capture::~Capture()
{
    // Must come before buffer_ is destroyed, or the stream would keep writing to a dead buffer.
    stream_.rdbuf(previous_);
}

std::string Capture::Buffer::text() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

// The buffer sets up no put area, so single characters arrive here one by one. An eof argument
// stores nothing, and not_eof keeps the return value from reading as a failure.
Capture::Buffer::int_type Capture::Buffer::overflow(int_type c)
{
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const std::lock_guard<std::mutex> lock(mutex_);
        text_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
}

std::streamsize Capture::Buffer::xsputn(const char* s, std::streamsize n)
{
    // One lock for the whole string keeps it in one piece, but a line built from several
    // insertions can still be mixed with another thread's.
    const std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
}

std::string Capture::text() const
{
    return buffer_.text();
}

std::vector<std::string> Capture::lines() const
{
    return zt::splitLines(text());
}

std::size_t Capture::count(const std::string& line) const
{
    const std::vector<std::string> all = lines();
    // Compares whole lines, so a line that merely contains the text is not counted.
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

bool Capture::waitFor(const std::string& line, std::size_t times, std::chrono::milliseconds limit) const
{
    const Clock::time_point deadline = Clock::now() + limit;
    // Counts from the start of the capture, not from this call, so lines already written satisfy
    // it at once.
    while (count(line) < times) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}


namespace {

pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd)
{
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // These pointers refer into argv, which must stay unchanged until posix_spawn returns.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A negative descriptor sends that output to /dev/null. The copies made by dup2 lose the
    // close-on-exec flag, so the child keeps them while the original pipe ends close.
    if (outFd >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (errFd >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // posix_spawn returns its error, so it is put in errno for fail to report.
        errno = error;
        fail("posix_spawn " + argv[0]);
    }
    return pid;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    // The parent closes its write ends right after this; otherwise the reads below would never see
    // end of file.
    const pid_t pid = spawn(argv, outPipe[1], errPipe[1]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    ProcessResult result;
    const Clock::time_point deadline = Clock::now() + limit;
    // Both pipes are watched together, so a child that fills one cannot stall while the parent
    // waits on the other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const int wait = remainingMs(deadline);
        if (wait == 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) {
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe drops out while the other is
                // still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Finds something to close only after the time limit, when the loop was left early.
    for (pollfd& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exits with 1 gives 1; one ended by SIGKILL gives -1.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Child::Child(const std::vector<std::string>& argv) : pid_(spawn(argv, -1, -1)) {}

Child::~Child()
{
    stop();
}

void Child::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // Makes a second stop do nothing, as the pid may belong to another process once it has
        // been waited for.
        pid_ = -1;
    }
}

std::chrono::microseconds processCpuTime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Nanoseconds are cut to whole microseconds: 1 s and 500900 ns give 1000500. Only the
    // difference of two readings measures a stretch of code.
    return std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace faults
