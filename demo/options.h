#pragma once
// The demo's optional command line. With no arguments every value is the fixed demo's own.

#include <string>

#include "command_line.h"

namespace zentravo::demo {

struct Options : app::LineOptions {
    int slave = app::kDefaultSlave;
};

enum class ParseResult { run, help, version, bad };

// On ParseResult::bad, `problem` says which argument was wrong.
ParseResult parseOptions(int argc, const char* const* argv, Options& options, std::string& problem);
std::string usage();

}  // namespace zentravo::demo
