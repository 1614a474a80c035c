#pragma once
// The command line of zentravo-web, parsed without touching a port or a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "broker_options.h"
#include "command_line.h"

namespace zentravo::web {

struct Options : app::LineOptions {
    // Empty: the built-in simulated controllers, on a pseudo-terminal of the program's own.
    std::optional<std::string> port;
    std::vector<int> slaves;  // in the order named; empty: kDefaultSlaves
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8080;  // 0: a free one, which the start line names
    double rateHz = 20.0;             // rounds of polls a second, as far as the line allows
    bool allowCommands = false;
    std::string tokenFile;
    // Set: the controllers that bridges publish on this broker, instead of a line.
    std::optional<mqtt::Broker> broker;
    std::string caFile;  // mqtts:// only; empty: the system's certificates
    std::string username;
    std::string passwordFile;
    std::string topicPrefix = "zentravo";
    std::string id;  // starts the client id, ID-web; empty: the host's name
};

// The controllers of the built-in simulator when no --slave is given.
const std::vector<int>& defaultSimulatedSlaves();

enum class Outcome { run, help, version, bad };

struct Parsed {
    Outcome outcome = Outcome::bad;
    Options options;
    std::string problem;
};

Parsed parse(int argc, const char* const* argv);
std::vector<std::string> helpText();

// Whether `host` names this machine only: 127.0.0.0/8, ::1 or localhost.
bool isLoopback(const std::string& host);

}  // namespace zentravo::web
