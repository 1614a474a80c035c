#pragma once
// What the demo's and the tool's command lines have in common: the connection's defaults, the
// walk through the words, numbers, seconds and the speeds the serial line can be set to.

#include <string>

#include "zentravo/slave_address.h"

namespace zentravo::app {

// The defaults of both programs, the fixed demo's own; the slave is kDefaultSlave.
struct LineOptions {
    std::string port = "COM3";
    int baud = 115200;
    double timeoutSeconds = 1.0;
};
constexpr int kDefaultSlave = 1;
// The library's unicast addresses, as the bounds the number parsers take.
constexpr long long kFirstSlave = zentravo::kFirstSlave;
constexpr long long kLastSlave = zentravo::kLastSlave;
// Far above any UART's speed; what a speed may be before settableSpeed looks at it.
constexpr long long kMaxBaud = 100000000;
// Timeouts, waits and intervals up to a day: the milliseconds must fit the port's timeout settings.
constexpr double kMaxSeconds = 86400.0;

enum class WordProblem {
    unknownOption,  // an option the program does not have (where it is)
    needsValue,     // the last word, with no value after it
    takesNoValue,   // a switch given as --name=value
};

// "unknown option '--x'", "--x needs a value" or "--x takes no value".
std::string describe(WordProblem problem, const std::string& name);

// What a program makes of its words as walkArguments meets them.
class ArgumentHandler {
public:
    // How many values the option `name` takes, 0 or 1; -1 when there is no such option here.
    virtual int valueCount(const std::string& name) const = 0;
    virtual void option(const std::string& name, const std::string& value) = 0;
    virtual void positional(const std::string& word) = 0;
    virtual void refuse(WordProblem problem, const std::string& name) = 0;

protected:
    ArgumentHandler() = default;
    ArgumentHandler(const ArgumentHandler&) = default;
    ArgumentHandler& operator=(const ArgumentHandler&) = default;
    ~ArgumentHandler() = default;
};

// Walks argv[1..argc): "--name VALUE" and "--name=VALUE" for an option that takes a value, "-h"
// and every longer word that starts with "--" as options, the other words as positional, and every
// word after a "--" as positional (so that "move -- -100" is a move to -100).
void walkArguments(int argc, const char* const* argv, ArgumentHandler& handler);

// An integer in decimal or, after "0x", in hexadecimal, with an optional sign, within [low, high].
// A number beyond [low, high] is refused whatever its length; none wraps. On failure `value` stays.
bool parseInteger(const std::string& text, long long low, long long high, long long& value);
// Seconds as a decimal number within [0, high]. On failure `value` stays.
bool parseSeconds(const std::string& text, double high, double& value);

// Whether the serial line can be set to `baud` bit/s here (see zentravo::serialSpeeds): where the
// serial layer knows its speeds, one of them; elsewhere any positive speed, for the driver to judge.
bool settableSpeed(long long baud);
// Why a speed is refused, listing those that work: "(the serial line takes 50, 75, ... bit/s)".
std::string settableSpeedsNote();

}  // namespace zentravo::app
