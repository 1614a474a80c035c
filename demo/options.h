#pragma once
// The demo's optional command line. With no arguments every value is the fixed demo's own.

#include <string>

namespace zentravo::demo {

struct Options {
    std::string port = "COM3";
    int slave = 1;
    int baud = 115200;
    double timeoutSeconds = 1.0;
};

enum class ParseResult { run, help, version, bad };

// On ParseResult::bad, `problem` says which argument was wrong.
ParseResult parseOptions(int argc, const char* const* argv, Options& options, std::string& problem);
std::string usage();

}  // namespace zentravo::demo
