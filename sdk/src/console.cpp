/*
 * Prints each line to standard output or standard error as its channel asks, with one mutex shared
 * by both streams, so lines from different threads cannot mix.
 */
#include "zentravo/console.h"

#include <iostream>
#include <mutex>

namespace zentravo::console {

namespace {

void writeLine(std::ostream& stream, const std::string& line)
{
    static std::mutex consoleMutex;
    // Joined first, so text and newline leave in one write.
    const std::string whole = line + '\n';
    const std::lock_guard<std::mutex> lock(consoleMutex);
    stream.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    stream.flush();
}

}  // namespace

void out(const std::string& line)
{
    writeLine(std::cout, line);
}

void err(const std::string& line)
{
    writeLine(std::cerr, line);
}

}  // namespace zentravo::console

namespace zentravo {

void consoleLine(Channel channel, const std::string& line)
{
    if (channel == Channel::err) {
        console::err(line);
    } else {
        console::out(line);
    }
}

}  // namespace zentravo
