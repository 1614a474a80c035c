#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zentravo::demo {

namespace {

bool parseInt(const std::string& text, long low, long high, int& value)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

bool parseSeconds(const std::string& text, double& value)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // Up to a day: the milliseconds must fit the timeout record.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0.0 || parsed > 86400.0) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

std::string usage()
{
    return "usage: zentravo-demo [--port NAME] [--slave 1-247] [--baud RATE] [--timeout SECONDS] [--help]";
}

ParseResult parseOptions(int argc, const char* const* argv, Options& options, std::string& problem)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            return ParseResult::help;
        }
        if (name == "--version") {
            return ParseResult::version;
        }
        if (name != "--port" && name != "--slave" && name != "--baud" && name != "--timeout") {
            problem = "zentravo-demo: unknown option '" + name + "'";
            return ParseResult::bad;
        }
        if (i + 1 >= argc) {
            problem = "zentravo-demo: " + name + " needs a value";
            return ParseResult::bad;
        }
        const std::string value = argv[++i];
        bool good = true;
        if (name == "--port") {
            good = !value.empty();
            options.port = value;
        } else if (name == "--slave") {
            good = parseInt(value, 1, 247, options.slave);
        } else if (name == "--baud") {
            good = parseInt(value, 1, 100000000, options.baud);
        } else {
            good = parseSeconds(value, options.timeoutSeconds);
        }
        if (!good) {
            problem = "zentravo-demo: bad value for " + name + ": '" + value + "'";
            return ParseResult::bad;
        }
    }
    return ParseResult::run;
}

}  // namespace zentravo::demo
