#pragma once
// The bridge's settings, from its command line and an optional configuration file, checked
// before any port or connection is opened.

#include <string>
#include <vector>

#include "broker_options.h"

namespace zentravo::bridge {

struct ControllerEntry {
    std::string name;  // its topics' level: <prefix>/<name>/...
    std::string port;  // as the SDK names ports: COM3, /dev/ttyUSB0, tcp://HOST:PORT, mbtcp://HOST:PORT
    int baud = 115200;
    int slave = 1;
};

// Controllers of one line that a command may start together by one broadcast.
struct GroupEntry {
    std::string name;
    std::vector<std::string> members;
};

using Broker = mqtt::Broker;

struct Options {
    std::vector<ControllerEntry> controllers;
    std::vector<GroupEntry> groups;
    Broker broker;
    std::string caFile;  // mqtts:// only; empty: the system's certificates
    std::string username;
    std::string passwordFile;
    double rateHz = 1.0;
    double timeoutSeconds = 1.0;
    bool allowCommands = false;
    std::string topicPrefix = "zentravo";
    std::string id;  // starts every client id; empty: the host's name
};

enum class Outcome { run, help, version, bad };

struct Parsed {
    Outcome outcome = Outcome::bad;
    Options options;
    std::string problem;  // Outcome::bad: what was wrong, with the file and line for the file's lines
};

// Parses the command line and the file --config names, then checks the whole: names, ports
// shared by several controllers, groups. What the command line sets wins over the file.
Parsed parse(int argc, const char* const* argv);

// The configuration file's text: one setting a line, `key = value` or a flag's `key` alone, with
// the keys of the long options; a # at the start of a line or after a space or tab starts a
// comment, and blank lines are skipped; a UTF-8 byte-order mark at the start is skipped. `source`
// names the file in problems ("bridge.conf:3: ...").
struct Setting {
    std::string key;
    std::string value;
    bool hasValue = false;
    std::string where;  // "--key" or "FILE:LINE"
};
bool parseConfigText(const std::string& text, const std::string& source, std::vector<Setting>& settings,
                     std::string& problem);

// The help text, one line each.
const std::vector<std::string>& helpText();

}  // namespace zentravo::bridge
