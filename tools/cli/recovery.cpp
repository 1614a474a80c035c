/*
 * Fills the library's recovery options with the retry count and with callbacks that poll the stop
 * token and report the line's loss and return.
 */
#include "recovery.h"

#include <string>

#include "zentravo/console.h"

namespace zentravo::cli {

RecoveryOptions recoveryOptions(int retries, const app::StopToken& stop)
{
    RecoveryOptions options;
    options.retries = retries;
    // Holds the token by reference, so it must outlive these options.
    options.stopRequested = [&stop] { return stop.requested(); };
    options.onLineLost = [](const Error& failure) {
        zentravo::console::err(std::string("zentravo: line lost (") + failure.what() + "), reconnecting");
    };
    options.onLineBack = [] { zentravo::console::err("zentravo: line back"); };
    return options;
}

}  // namespace zentravo::cli
