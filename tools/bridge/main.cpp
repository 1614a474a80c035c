// zentravo-bridge: the controllers' status and commands on an MQTT broker.

#include <unistd.h>

#include <climits>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge.h"
#include "broker_options.h"
#include "interrupt.h"
#include "options.h"
#include "stop_token.h"
#include "zentravo/console.h"
#include "zentravo/version.h"

namespace {

// Everything the bridge logs goes to the error stream; help and version go to standard output.
void log(const std::string& line)
{
    zentravo::console::err("zentravo-bridge: " + line);
}

std::string hostName()
{
    // The buffer is zeroed and gethostname is given one byte less, so the name ends in a zero even
    // when it is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "zentravo-bridge";
    }
    return name;
}

}  // namespace

// Returns 0 for help, version and an ordinary stop, 2 for wrong usage, and 1 when the password
// cannot be loaded or the bridge fails with a runtime_error.
int main(int argc, char** argv)
{
    zentravo::app::StopToken stop;
    const zentravo::app::InterruptGuard interrupts(stop);
    const zentravo::bridge::Parsed parsed = zentravo::bridge::parse(argc, argv);
    switch (parsed.outcome) {
    case zentravo::bridge::Outcome::help:
        for (const std::string& line : zentravo::bridge::helpText()) {
            zentravo::console::out(line);
        }
        return 0;
    case zentravo::bridge::Outcome::version:
        zentravo::console::out(std::string("zentravo-bridge ") + zentravo::version());
        return 0;
    case zentravo::bridge::Outcome::bad:
        log(parsed.problem);
        zentravo::console::err(zentravo::bridge::helpText().front());
        return 2;
    case zentravo::bridge::Outcome::run:
        break;
    }
    const zentravo::bridge::Options& options = parsed.options;
    std::optional<std::string> password;
    std::string problem;
    if (!zentravo::mqtt::loadPassword(options.passwordFile, password, problem)) {
        log(problem);
        return 1;
    }
    if (const auto usage = zentravo::mqtt::checkCredentials(password, options.username)) {
        log(*usage);
        zentravo::console::err(zentravo::bridge::helpText().front());
        return 2;
    }

    // Declared ahead of the bridge, so the library is set up before the first session and cleaned
    // up after the last one is gone.
    const zentravo::mqtt::MqttLibrary library;
    try {
        zentravo::bridge::Bridge bridge(options, password, hostName(), log);
        bridge.start();
        // The work happens on other threads. An hour that passes just starts the next wait; the
        // loop ends when sleepUntil returns false.
        while (stop.sleepUntil(zentravo::app::StopToken::Clock::now() + std::chrono::hours(1))) {
        }
        log("stopping");
        bridge.stop();
    } catch (const std::runtime_error& error) {
        log(error.what());
        return 1;
    }
    log("stopped");
    return 0;
}
