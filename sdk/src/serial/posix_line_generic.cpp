// Other POSIX systems: the speeds POSIX names, and those every BSD and macOS add; no parity
// flags beyond POSIX's, reads that take whatever has come whatever VMIN is, VMIN set through
// tcsetattr(), no way to tell a pseudo-terminal, no driver low-latency or RS-485 mode, and no
// timer a poll() can wait on: deadlines are slept with the system's timer slack.

#include <cerrno>
#include <thread>

#include "posix_line.h"

namespace zentravo::serial {

namespace {

struct Entry {
    int rate;
    speed_t constant;
};

const Entry table[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},       {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

}  // namespace

bool speedConstant(int baudRate, speed_t& speed)
{
    for (const Entry& entry : table) {
        if (entry.rate == baudRate) {
            speed = entry.constant;
            return true;
        }
    }
    return false;
}

std::vector<int> namedSpeeds()
{
    std::vector<int> speeds;
    for (const Entry& entry : table) {
        speeds.push_back(entry.rate);
    }
    return speeds;
}

tcflag_t otherParityFlags()
{
    return 0;
}

std::size_t readMinimumLimit()
{
    return 255;
}

bool setReadMinimumOf(int fd, const termios& record)
{
    return ::tcsetattr(fd, TCSANOW, &record) == 0;
}

bool isPseudoTerminal(int)
{
    return false;
}

LowLatency lowLatencyOf(int)
{
    return LowLatency::unsupported;
}

bool setLowLatencyOf(int, bool)
{
    return false;
}

// ENOTTY, as a Linux driver without the mode answers.
int rs485Of(int, Rs485Mode&)
{
    return ENOTTY;
}

int enableRs485Of(int, Rs485Mode&)
{
    return ENOTTY;
}

int disableRs485Of(int)
{
    return ENOTTY;
}

DeadlineTimer::DeadlineTimer() = default;

DeadlineTimer::~DeadlineTimer() = default;

bool DeadlineTimer::arm(std::chrono::steady_clock::time_point)
{
    return false;
}

void DeadlineTimer::disarm() {}

void DeadlineTimer::sleepUntil(std::chrono::steady_clock::time_point at)
{
    for (auto now = std::chrono::steady_clock::now(); now < at; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(at - now);
    }
}

}  // namespace zentravo::serial
