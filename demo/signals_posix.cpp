#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "Zentravo_p_rtu_Servo.h"
#include "posix_signal_thread.h"
#include "signals.h"

namespace zentravo::demo {

namespace {

// The servo's lines on the console until `quiet` is set. Shared, as the sink may outlive the
// object that set it.
zentravo::LineSink quietable(std::shared_ptr<const std::atomic<bool>> quiet)
{
    return [quiet = std::move(quiet)](zentravo::Channel channel, const std::string& line) {
        if (!quiet->load()) {
            zentravo::consoleLine(channel, line);
        }
    };
}

}  // namespace

struct CloseOnSignal::Native {
    explicit Native(Zentravo_p_rtu_Servo& client)
        : servo(client), signals({SIGINT, SIGTERM}, [this](int signal) { closeAndEnd(signal); })
    {
    }

    // On the signal thread. Once the port is closed the main thread's transaction fails, and
    // its way out waits in ~CloseOnSignal for this thread, so its error line is never printed;
    // the monitor's goes to the quiet sink.
    [[noreturn]] void closeAndEnd(int signal)
    {
        quiet->store(true);
        // The signals' action is the default one: unblocked here, a second one ends the demo
        // without waiting for the transaction the close waits for.
        ::pthread_sigmask(SIG_UNBLOCK, &signals.taken(), nullptr);
        servo.disconnect();
        ::raise(signal);
        std::_Exit(128 + signal);
    }

    Zentravo_p_rtu_Servo& servo;
    const std::shared_ptr<std::atomic<bool>> quiet = std::make_shared<std::atomic<bool>>(false);
    app::SignalThread signals;
};

CloseOnSignal::CloseOnSignal(Zentravo_p_rtu_Servo& servo) : native_(std::make_unique<Native>(servo))
{
    servo.setOutput(quietable(native_->quiet));
}

CloseOnSignal::~CloseOnSignal()
{
    // Closed while the signals are still taken here: one that comes after finds the port shut.
    native_->servo.stopMonitoring();
    native_->servo.disconnect();
}

}  // namespace zentravo::demo
