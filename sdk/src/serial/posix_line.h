#pragma once
// What POSIX leaves to each system: the speeds termios can name, parity flags of its own, how a
// pseudo-terminal is told apart, how reads meet VMIN, and a driver's low-latency and RS-485
// modes, and a timer that keeps a deadline to the microsecond. One file per system implements
// these (posix_line_linux.cpp, posix_line_generic.cpp).

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentravo::serial {

// The termios constant for `baudRate` bit/s; false when the system has none.
bool speedConstant(int baudRate, speed_t& speed);
// Every speed speedConstant knows, lowest first.
std::vector<int> namedSpeeds();

// The system's c_cflag bits that change what PARENB and PARODD mean (Linux: CMSPAR, mark or
// space parity); the line record clears them, so that even is even whatever the line had.
tcflag_t otherParityFlags();

// The highest VMIN at which one read still takes every byte that has come. Linux's tty layer
// hands a read 64 bytes at a time and goes on to the next 64 only while VMIN is no more than
// that: above it a poll waits for VMIN bytes, and then each read brings 64.
std::size_t readMinimumLimit();
// Applies `record`, the line's record with another VMIN, to the line `fd`: with one call of the
// driver where the system allows it, nothing read back, since only VMIN changed. False when
// the driver refuses.
bool setReadMinimumOf(int fd, const termios& record);

// Whether the open line `fd` is a pseudo-terminal, whose driver carries no parity.
bool isPseudoTerminal(int fd);

enum class LowLatency { unsupported, off, on };
// The driver's low-latency flag on the open line `fd`.
LowLatency lowLatencyOf(int fd);
// Sets or clears it; false when the driver refuses.
bool setLowLatencyOf(int fd, bool on);

// A driver's RS-485 half-duplex mode, as far as the serial layer sets it: on or off, RTS high
// while sending and low after, and the delays around sending, in milliseconds.
struct Rs485Mode {
    bool enabled = false;
    bool rtsOnSend = false;
    std::uint32_t delayBeforeSendMs = 0;
    std::uint32_t delayAfterSendMs = 0;
};
inline bool operator==(const Rs485Mode& a, const Rs485Mode& b)
{
    return a.enabled == b.enabled && a.rtsOnSend == b.rtsOnSend && a.delayBeforeSendMs == b.delayBeforeSendMs &&
           a.delayAfterSendMs == b.delayAfterSendMs;
}

// Reads the driver's mode on `fd`. Returns 0, or the errno of the refusal (ENOTTY: the driver,
// or the system, has no such mode).
int rs485Of(int fd, Rs485Mode& mode);
// Turns it on with RTS high while sending and the delays of `mode`, leaving the driver's other
// RS-485 flags as they are, and changes `mode` to what the driver then has (it may clamp the
// delays or keep another RTS polarity). Returns 0 or the errno of the refusal.
int enableRs485Of(int fd, Rs485Mode& mode);
// Turns it off, leaving the rest as it is.
int disableRs485Of(int fd);

// A deadline on the steady clock kept without the calling thread's timer slack, which every
// poll() or sleep timeout takes on (50 µs by default on Linux) and which, at each request's frame
// silence or each paced byte, is time the line stands idle. Linux: a timerfd, which its expiry
// makes readable on time. Where the system has none, fd() is -1, arm() fails, and sleepUntil()
// sleeps with the system's slack.
class DeadlineTimer {
public:
    DeadlineTimer();
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // For poll(): readable (POLLIN) from the armed time on, until armed again or disarmed.
    int fd() const { return fd_; }
    // Sets the time it fires, replacing any set before; one past fires at once. False without a timer.
    bool arm(std::chrono::steady_clock::time_point at);
    // Stops it, so that it does not fire; a fire not yet taken is gone too.
    void disarm();
    // Returns at `at` or just after it, never before.
    void sleepUntil(std::chrono::steady_clock::time_point at);

private:
    int fd_ = -1;
};

}  // namespace zentravo::serial
