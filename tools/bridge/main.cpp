// zentravo-bridge: the controllers' status and commands on an MQTT broker.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge.h"
#include "interrupt.h"
#include "options.h"
#include "stop_token.h"
#include "zentravo/console.h"
#include "zentravo/version.h"

namespace {

void log(const std::string& line)
{
    zentravo::console::err("zentravo-bridge: " + line);
}

// The password file's first line, without its line end.
bool readPassword(const std::string& path, std::string& password)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        // Opening a directory succeeds; reading it gives nothing, which is no password.
        log("cannot read the password file " + path + ": " + std::strerror(EISDIR));
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        log("cannot read the password file " + path + ": " + std::strerror(errno));
        return false;
    }
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return true;
}

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "zentravo-bridge";
    }
    return name;
}

}  // namespace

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
    if (!options.passwordFile.empty()) {
        std::string text;
        if (!readPassword(options.passwordFile, text)) {
            return 1;
        }
        password = text;
    } else if (const char* fromEnvironment = std::getenv("ZENTRAVO_MQTT_PASSWORD")) {
        password = std::string(fromEnvironment);
    }
    if (password && options.username.empty()) {
        log("a password without --username: name the user too");
        zentravo::console::err(zentravo::bridge::helpText().front());
        return 2;
    }

    const zentravo::bridge::MqttLibrary library;
    try {
        zentravo::bridge::Bridge bridge(options, password, hostName(), log);
        bridge.start();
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
