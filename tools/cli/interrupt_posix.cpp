#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "interrupt.h"

namespace zentravo::cli {

namespace {

int statusFor(int signal)
{
    switch (signal) {
    case SIGHUP:
        return kHangUpStatus;
    case SIGINT:
        return kInterruptedStatus;
    case SIGPIPE:
        return kBrokenPipeStatus;
    default:
        return kTerminatedStatus;
    }
}

// A signal the tool was started with ignored (SIGINT for a background job of a script, say)
// stays ignored, as it would without the guard.
bool ignoredAtStart(int signal)
{
    struct sigaction action {};
    return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

// The signals are blocked in every thread and taken by sigwait on a thread of their own, so
// nothing runs in signal-handler context and no state has to be global.
//
// A SIGPIPE sent with kill reaches that thread. One raised by a failed write is aimed at the
// thread that wrote and stays pending there, unseen by sigwait elsewhere: the write's EPIPE is
// what the tool acts on (see standardOutputClosed).
struct InterruptGuard::Native {
    sigset_t waited{};
    sigset_t previousMask{};
    int wakeSignal = 0;  // sent to the waiting thread to end it; 0: no thread
    std::atomic<bool> closing{false};
    std::thread waiter;
};

InterruptGuard::InterruptGuard(StopToken& stop) : native_(std::make_unique<Native>())
{
    Native& n = *native_;
    sigemptyset(&n.waited);
    for (const int signal : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
        if (!ignoredAtStart(signal)) {
            sigaddset(&n.waited, signal);
            n.wakeSignal = signal;
        }
    }
    ::pthread_sigmask(SIG_BLOCK, &n.waited, &n.previousMask);
    if (n.wakeSignal == 0) {
        return;
    }
    n.waiter = std::thread([&n, &stop] {
        for (;;) {
            int signal = 0;
            if (::sigwait(&n.waited, &signal) != 0 || n.closing.load()) {
                return;
            }
            if (!stop.request(statusFor(signal))) {
                // Asked twice: the user does not want to wait for a transaction to time out.
                std::_Exit(statusFor(signal));
            }
        }
    });
}

InterruptGuard::~InterruptGuard()
{
    Native& n = *native_;
    if (n.waiter.joinable()) {
        n.closing.store(true);
        ::pthread_kill(n.waiter.native_handle(), n.wakeSignal);
        n.waiter.join();
    }
    // A write of this thread to a closed pipe has left its SIGPIPE pending here; the tool has
    // acted on the EPIPE already, and unblocked the signal would kill it on the way out.
    if (sigismember(&n.waited, SIGPIPE) == 1) {
        sigset_t brokenPipe;
        sigemptyset(&brokenPipe);
        sigaddset(&brokenPipe, SIGPIPE);
        const timespec noWait{0, 0};
        while (::sigtimedwait(&brokenPipe, nullptr, &noWait) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &n.previousMask, nullptr);
}

bool standardOutputClosed()
{
    // A pipe without a reader reports POLLERR to its writer; a socket closed at the far end, or
    // a terminal hung up, POLLHUP. A file that failed a write (a full disk) reports neither.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace zentravo::cli
