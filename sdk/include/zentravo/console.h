#pragma once
// Console lines. Each line goes out whole, in one write, with its newline, and is flushed,
// so lines from the monitoring thread and the caller's thread never mix inside a line.

#include <string>

namespace zentravo::console {

void out(const std::string& line);  // standard output
void err(const std::string& line);  // standard error

}  // namespace zentravo::console
