#pragma once
// Signals taken on a thread of their own (POSIX), for the tool's and the demo's signal files.

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <memory>

namespace zentravo::app {

// For the life of the object, `signals` are blocked in the thread that makes it, and so in every
// thread started after it, and each one that comes is handed to `onSignal` on a thread of its
// own that sigwait wakes: nothing runs in signal-handler context and no state has to be global.
// A signal the program was started with ignored stays ignored. Make it before any other thread
// starts, or that thread may still take the signals.
class SignalThread {
public:
    // \throws std::system_error when the thread cannot be started; the mask is then as it was.
    SignalThread(std::initializer_list<int> signals, std::function<void(int signal)> onSignal);
    // Ends the thread, after a call of onSignal in progress has returned, and puts the signal
    // mask back as found.
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    // The signals taken: those of the list that were not ignored at start.
    const sigset_t& taken() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zentravo::app
