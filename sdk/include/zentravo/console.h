#pragma once
/// \file
/// Console lines. Each line goes out whole, in one write, with its newline, and is flushed,
/// so lines from the monitoring thread and the caller's thread never mix inside a line.

#include <functional>
#include <string>

/// The process's console: the library's one global state, shared by every client.
namespace zentravo::console {

/// Writes `line` and a newline to standard output in one write and flushes it. Safe from any
/// thread: one lock orders the lines of both streams. A failed write is not reported.
void out(const std::string& line);
/// The same on standard error.
void err(const std::string& line);

}  // namespace zentravo::console

namespace zentravo {

/// The stream a line is meant for.
enum class Channel {
    out,  ///< Progress and live data: the trigger line, the monitor's lines and its errors.
    err,  ///< The reason a connect failed.
};
/// Where a client's lines go: progress and live data on `out`, connection failures on `err`.
/// Called from the thread that produced the line (the monitor's too), one whole line at a time,
/// without its newline.
using LineSink = std::function<void(Channel, const std::string& line)>;

/// The default sink: console::out or console::err.
void consoleLine(Channel channel, const std::string& line);

}  // namespace zentravo
