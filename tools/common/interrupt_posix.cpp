#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "interrupt.h"
#include "posix_signal_thread.h"

namespace zentravo::app {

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

}  // namespace

// The signals are blocked in every thread and taken by sigwait on a thread of their own
// (SignalThread).
//
// A SIGPIPE sent with kill reaches that thread. One raised by a failed write is aimed at the
// thread that wrote and stays pending there, unseen by sigwait elsewhere: the write's EPIPE is
// what the program acts on (see standardOutputClosed).
struct InterruptGuard::Native {
    explicit Native(StopToken& stop)
        : signals({SIGHUP, SIGINT, SIGPIPE, SIGTERM}, [&stop](int signal) {
              if (!stop.request(statusFor(signal))) {
                  // Asked twice: the user does not want to wait for a transaction to time out.
                  std::_Exit(statusFor(signal));
              }
          })
    {
    }
    SignalThread signals;
};

InterruptGuard::InterruptGuard(StopToken& stop) : native_(std::make_unique<Native>(stop)) {}

InterruptGuard::~InterruptGuard()
{
    // A write of this thread to a closed pipe has left its SIGPIPE pending here; the program has
    // acted on the EPIPE already, and unblocked the signal would kill it on the way out.
    if (sigismember(&native_->signals.taken(), SIGPIPE) == 1) {
        sigset_t brokenPipe;
        sigemptyset(&brokenPipe);
        sigaddset(&brokenPipe, SIGPIPE);
        const timespec noWait{0, 0};
        while (::sigtimedwait(&brokenPipe, nullptr, &noWait) == SIGPIPE) {
        }
    }
}

bool standardOutputClosed()
{
    // A pipe without a reader reports POLLERR to its writer; a socket closed at the far end, or
    // a terminal hung up, POLLHUP. A file that failed a write (a full disk) reports neither.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace zentravo::app
