#pragma once
// The line on standard error that tells how far a command has got (the addresses a scan has
// tried, a motion's position against its target), written over in place. Shown only when
// standard error is a terminal; into a file or a pipe it would only be noise.

#include <cstddef>
#include <string>

namespace zentravo::cli {

class Progress {
public:
    // Shown when `wanted` and standard error is a terminal.
    explicit Progress(bool wanted);
    // Clears the line, so that what the shell prints next starts at the left.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void show(const std::string& text);
    // Before any other line goes out, so that it starts at the left and is not mixed in.
    void clear();

private:
    const bool shown_;
    std::size_t width_ = 0;
};

}  // namespace zentravo::cli
