#pragma once
// Console lines. Each line goes out whole, in one write, with its newline, and is flushed,
// so lines from the monitoring thread and the caller's thread never mix inside a line.

#include <functional>
#include <string>

namespace zentravo::console {

void out(const std::string& line);  // standard output
void err(const std::string& line);  // standard error

}  // namespace zentravo::console

namespace zentravo {

enum class Channel { out, err };
// Where a client's lines go: progress and live data on `out`, connection failures on `err`.
// Called from the thread that produced the line (the monitor's too), one whole line at a time.
using LineSink = std::function<void(Channel, const std::string& line)>;

// The default sink: console::out or console::err.
void consoleLine(Channel channel, const std::string& line);

}  // namespace zentravo
