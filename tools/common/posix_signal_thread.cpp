#include "posix_signal_thread.h"

#include <pthread.h>

#include <mutex>
#include <thread>
#include <utility>

namespace zentravo::app {

namespace {

// Left ignored (SIGINT for a background job of a script, say), as it would be without us.
bool ignoredAtStart(int signal)
{
    struct sigaction action {};
    return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

struct SignalThread::State {
    sigset_t taken{};
    sigset_t previousMask{};
    int wakeSignal = 0;  // sent to the waiting thread to end it; 0: no thread
    std::function<void(int)> onSignal;
    std::mutex mutex;
    bool closing = false;
    // A handler runs: the wake signal must not be sent, as a handler may have unblocked the
    // signals in that thread to let a second one end the process.
    bool handling = false;
    std::thread waiter;

    void wait()
    {
        for (;;) {
            int signal = 0;
            if (::sigwait(&taken, &signal) != 0) {
                return;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (closing) {
                    return;
                }
                handling = true;
            }
            onSignal(signal);
            const std::lock_guard<std::mutex> lock(mutex);
            handling = false;
            if (closing) {
                return;
            }
        }
    }
};

SignalThread::SignalThread(std::initializer_list<int> signals, std::function<void(int)> onSignal)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.onSignal = std::move(onSignal);
    sigemptyset(&s.taken);
    for (const int signal : signals) {
        if (!ignoredAtStart(signal)) {
            sigaddset(&s.taken, signal);
            s.wakeSignal = signal;
        }
    }
    ::pthread_sigmask(SIG_BLOCK, &s.taken, &s.previousMask);
    if (s.wakeSignal == 0) {
        return;
    }
    try {
        s.waiter = std::thread([&s] { s.wait(); });
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &s.previousMask, nullptr);
        throw;
    }
}

SignalThread::~SignalThread()
{
    State& s = *state_;
    if (s.waiter.joinable()) {
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(s.mutex);
            s.closing = true;
            wake = !s.handling;
        }
        if (wake) {
            ::pthread_kill(s.waiter.native_handle(), s.wakeSignal);
        }
        s.waiter.join();
    }
    ::pthread_sigmask(SIG_SETMASK, &s.previousMask, nullptr);
}

const sigset_t& SignalThread::taken() const
{
    return state_->taken;
}

}  // namespace zentravo::app
