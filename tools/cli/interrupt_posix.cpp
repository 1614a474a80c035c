#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "interrupt.h"

namespace zentravo::cli {

namespace {

int statusFor(int signal)
{
    return signal == SIGINT ? kInterruptedStatus : kTerminatedStatus;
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
    for (const int signal : {SIGINT, SIGTERM}) {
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
    ::pthread_sigmask(SIG_SETMASK, &n.previousMask, nullptr);
}

}  // namespace zentravo::cli
