/*
 * Keeps one line on standard error up to date by returning to its start and writing over it.
 * width_ holds the size of the last text: after 12 characters, a text of 9 gets 3 spaces.
 */
#include "progress.h"

#include <iostream>

#include "console_setup.h"

namespace zentravo::cli {

Progress::Progress(bool wanted) : shown_(wanted && app::standardErrorIsTerminal()) {}

Progress::~Progress()
{
    clear();
}

void Progress::show(const std::string& text)
{
    if (!shown_) {
        return;
    }
    // Spaces over what is left of a longer line before it.
    const std::size_t pad = width_ > text.size() ? width_ - text.size() : 0;
    std::cerr << '\r' << text << std::string(pad, ' ') << std::flush;
    width_ = text.size();
}

void Progress::clear()
{
    if (!shown_ || width_ == 0) {
        return;
    }
    std::cerr << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    width_ = 0;
}

}  // namespace zentravo::cli
