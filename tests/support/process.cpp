/*
 * Starts programs with posix_spawn and reaps them with waitpid. runProcess() reads both output
 * pipes side by side until they end or the limit passes, so a child that fills one pipe is not
 * stuck while the other is being read. Child runs in the background with its output sent to
 * /dev/null until stop() ends it.
 */
#include "process.h"

#include "posix_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace zt {

namespace {

constexpr const char* kWho = "process";

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, int outFd, int errFd)
{
    // The pointers lead into the strings of argv, and the list must end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made on 1 and 2 stay open in the new program, while the pipe ends themselves
    // close there because of O_CLOEXEC.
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
        // posix_spawn returns its error number, whereas fail() reads errno.
        errno = error;
        posix::fail(kWho, "posix_spawn " + argv[0]);
    }
    return pid;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        posix::fail(kWho, "pipe");
    }
    ProcessResult result;
    result.started = Clock::now();
    const pid_t pid = spawn(argv, outPipe[1], errPipe[1]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    // With the parent's write ends closed, a pipe reaches its end once the last process writing to
    // it has closed it; an end left open here would hold the loop until the limit.
    const Clock::time_point deadline = Clock::now() + limit;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const int wait = posix::remainingMs(deadline);
        if (wait == 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, wait) < 0 && errno != EINTR) {
            posix::fail(kWho, "poll");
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
                // poll() passes over a negative descriptor, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only a timeout leaves read ends open here; what was read before it stays in the result.
    for (pollfd& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.ended = Clock::now();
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
        // Makes a second stop(), such as the destructor's, do nothing; a reaped pid may already
        // belong to another process.
        pid_ = -1;
    }
}

std::chrono::microseconds processCpuTime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace zt
