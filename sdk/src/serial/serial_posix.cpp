// POSIX serial layer: termios for the line settings, poll() and a monotonic clock for the
// Windows-like timeouts. Nothing here waits without a bound or wakes without an event.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "posix_device_path.h"
#include "posix_line.h"
#include "posix_line_record.h"
#include "serial_port.h"
#include "../wake_pipe.h"

namespace zentravo::serial {

std::string devicePath(const std::string& portName)
{
    if (portName.find('/') != std::string::npos) {
        return portName;
    }
    if (portName.size() > 3 && portName.compare(0, 3, "COM") == 0 &&
        std::all_of(portName.begin() + 3, portName.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        portName.size() < 13) {
        const unsigned long number = std::stoul(portName.substr(3));
        if (number >= 1) {
            return "/dev/ttyS" + std::to_string(number - 1);
        }
    }
    return "/dev/" + portName;
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, rounded up so that poll() never wakes just before it.
int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// Puts the driver of `fd` in RS-485 mode as `asked` and reads back that it took it. `set` is
// made true when the mode was off, so that close() turns it off again.
bool enableRs485(int fd, const Rs485& asked, bool& set, std::string& detail)
{
    const auto refused = [&detail](int error) {
        detail = std::string(error == ENOTTY ? "RS-485 mode: the driver has none" : "RS-485 mode: the driver refused it") +
                 ", Error: " + std::to_string(error);
        return false;
    };
    Rs485Mode found;
    if (const int error = rs485Of(fd, found)) {
        return refused(error);
    }
    Rs485Mode wanted;
    wanted.enabled = true;
    wanted.rtsOnSend = true;
    wanted.delayBeforeSendMs = asked.delayBeforeSendMs;
    wanted.delayAfterSendMs = asked.delayAfterSendMs;
    Rs485Mode took = wanted;
    if (const int error = enableRs485Of(fd, took)) {
        return refused(error);
    }
    set = set || !found.enabled;
    detail = rs485Refusal(wanted, took);
    return detail.empty();
}

// Has poll() report the line readable only once `count` bytes wait (VMIN), or at the first
// byte for 0; VMIN stays at most what one read still takes whole (readMinimumLimit), so a poll
// that waited for it is followed by one read. VTIME stays 0, so a non-blocking read still takes
// whatever has come. Linux's tty layer waits so; where poll() wakes sooner, only the saved
// wake-ups are lost. The driver is called only when VMIN changes.
bool holdUntil(int fd, termios& record, std::size_t count)
{
    const cc_t minimum = static_cast<cc_t>(std::min<std::size_t>({count, readMinimumLimit(), 255}));
    if (record.c_cc[VMIN] == minimum) {
        return true;
    }
    termios changed = record;
    changed.c_cc[VMIN] = minimum;
    if (!setReadMinimumOf(fd, changed)) {
        return false;
    }
    record = changed;
    return true;
}

// What a read waits with: the line's descriptor and record, the wake-up that interrupt() raises,
// and a timer with the time one character takes on the line (zero when unknown).
struct Waits {
    int fd;
    int wake;
    termios& record;
    DeadlineTimer& timer;
    Clock::duration characterTime;
};

// Sleeps on the timer until `until`, or until the wake-up is raised (true then). A timer that
// refuses the time ends the sleep at once.
bool sleepOnTimer(const Waits& waits, Clock::time_point until)
{
    if (!waits.timer.arm(until)) {
        return false;
    }
    pollfd fds[2]{{waits.timer.fd(), POLLIN, 0}, {waits.wake, POLLIN, 0}};
    while (::poll(fds, waits.wake >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
    }
    return fds[1].revents != 0;
}

// One read with the timeouts of a Windows port. `whole`: all `size` bytes are due, so the driver
// holds them until all have come and the caller wakes once. poll() then shows no byte's own
// arrival, so the interval is kept by polls of one interval each: the read ends after one that
// brought nothing, between one and two intervals after its last byte. `takeFirst`: what has
// come is taken before any wait, as the rest of a reply whose first bytes were just read mostly
// has; a read that finds all of it then needs no VMIN change and no poll. Of a reply still coming
// it sleeps through the time its bytes take on the line, short of the last one's, at most an
// interval at a time, and then polls for the last: a tty wakes a reader in poll() at every byte
// it takes, whatever VMIN says. A raised `wake` ends it at once with what has arrived.
Transfer receive(const Waits& waits, const Timeouts& t, std::uint8_t* buffer, std::size_t size, bool whole,
                 bool takeFirst)
{
    const int fd = waits.fd;
    const int wake = waits.wake;
    termios& record = waits.record;
    const std::uint64_t totalMs = static_cast<std::uint64_t>(t.readTotalMultiplierMs) * size + t.readTotalConstantMs;
    const bool bounded = totalMs > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    const std::chrono::milliseconds interval(t.readIntervalMs);
    Clock::time_point lastByte{};
    Transfer result{true, 0};
    if (whole && takeFirst && size > 0) {
        // Nothing there reads as 0 bytes with VMIN 0 or as EAGAIN; a hang-up is the poll's to see.
        const ssize_t n = ::read(fd, buffer, size);
        if (n > 0) {
            result.count = static_cast<std::size_t>(n);
            lastByte = Clock::now();
        } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            result.ok = false;
            return result;
        }
        // Each sleep that brings bytes is followed by another while more than one is still to come.
        // None runs past an interval after the last byte (or after the read before, which ended
        // at one), so that a reply that stops short still ends one to two intervals after it.
        Clock::time_point heard = result.count > 0 ? lastByte : Clock::now();
        while (waits.timer.fd() >= 0 && waits.characterTime > Clock::duration::zero() && size - result.count > 1) {
            Clock::time_point until = Clock::now() + waits.characterTime * static_cast<long long>(size - result.count - 1);
            if (interval.count() > 0) {
                until = std::min(until, heard + interval);
            }
            if (bounded) {
                until = std::min(until, deadline);
            }
            const bool woken = sleepOnTimer(waits, until);
            const ssize_t more = ::read(fd, buffer + result.count, size - result.count);
            if (more > 0) {
                result.count += static_cast<std::size_t>(more);
                lastByte = Clock::now();
                heard = lastByte;
            }
            if (woken) {
                return result;
            }
            if (more <= 0) {
                break;  // nothing came: the polls below keep the limits from here
            }
        }
    }
    while (result.count < size) {
        if (!holdUntil(fd, record, whole ? size - result.count : 0)) {
            result.ok = false;
            return result;
        }
        int wait = bounded ? millisecondsUntil(deadline) : -1;
        bool intervalWait = false;
        if (interval.count() > 0 && (whole || result.count > 0)) {
            const int gapLeft = whole ? static_cast<int>(std::min<long long>(interval.count(), 1 << 30))
                                      : millisecondsUntil(lastByte + interval);
            if (wait < 0 || gapLeft < wait) {
                wait = gapLeft;
                intervalWait = true;
            }
        }
        if (wait == 0) {
            break;
        }
        pollfd fds[2]{{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const pollfd& pfd = fds[0];
        const int ready = ::poll(fds, wake >= 0 ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.ok = false;
            return result;
        }
        if (fds[1].revents != 0) {
            // Interrupted: what the driver holds short of a whole read's count comes along.
            const ssize_t n = ::read(fd, buffer + result.count, size - result.count);
            result.count += n > 0 ? static_cast<std::size_t>(n) : 0;
            return result;
        }
        if (ready == 0 && !whole) {
            continue;  // the next pass sees which limit has passed
        }
        if (ready > 0 && !(pfd.revents & POLLIN)) {
            // Hung up or broken with nothing left to read: no byte will ever come.
            result.ok = false;
            return result;
        }
        // After a timed-out poll of a whole read, this takes what the driver holds short of its count.
        const ssize_t n = ::read(fd, buffer + result.count, size - result.count);
        if (n > 0) {
            result.count += static_cast<std::size_t>(n);
            lastByte = Clock::now();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            // End of file or an I/O error: the line is gone.
            result.ok = false;
            return result;
        } else if (ready == 0 && intervalWait && result.count > 0) {
            break;  // a whole interval without a byte
        }
    }
    return result;
}

// Writes all of `data` within the write timeouts; short when they ran out first.
Transfer send(int fd, const Timeouts& t, const std::uint8_t* data, std::size_t size)
{
    const std::uint64_t totalMs = static_cast<std::uint64_t>(t.writeTotalMultiplierMs) * size + t.writeTotalConstantMs;
    const bool bounded = totalMs > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(totalMs);
    Transfer result{true, 0};
    while (result.count < size) {
        const ssize_t n = ::write(fd, data + result.count, size - result.count);
        if (n > 0) {
            result.count += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result.ok = false;
            return result;
        }
        // The driver's buffer is full: wait until it takes more, or the time is up.
        const int wait = bounded ? millisecondsUntil(deadline) : -1;
        if (wait == 0) {
            return result;  // timed out: short
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, wait);
        if (ready < 0 && errno != EINTR) {
            result.ok = false;
            return result;
        }
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            result.ok = false;
            return result;
        }
    }
    return result;
}

}  // namespace

bool makeLineRecord(const LineSettings& settings, termios& record)
{
    speed_t speed = 0;
    if (!speedConstant(settings.baudRate, speed)) {
        return false;
    }
    const bool parity = settings.parity != Parity::none;
    termios tio = record;
    // Raw binary: every byte passes unchanged, nothing is echoed, no character is special.
    tio.c_iflag &= static_cast<tcflag_t>(
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK));
    // With parity, a byte that fails it arrives as 0 (no PARMRK), so its frame fails the CRC.
    if (parity) {
        tio.c_iflag |= INPCK;
    }
    tio.c_oflag &= static_cast<tcflag_t>(~OPOST);
    tio.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN));
    // 8 data bits, the parity and stop bits asked for; receiver on, modem lines ignored; RTS/CTS as found.
    tio.c_cflag &= static_cast<tcflag_t>(~(CSIZE | PARENB | PARODD | CSTOPB | otherParityFlags()));
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    if (parity) {
        tio.c_cflag |= PARENB;
    }
    if (settings.parity == Parity::odd) {
        tio.c_cflag |= PARODD;
    }
    if (settings.stopBits == StopBits::two) {
        tio.c_cflag |= CSTOPB;
    }
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
        return false;
    }
    record = tio;
    return true;
}

std::string rs485Refusal(const Rs485Mode& wanted, const Rs485Mode& took)
{
    if (took == wanted) {
        return {};
    }
    if (!took.enabled || !took.rtsOnSend) {
        return "RS-485 mode: the driver did not keep it on with RTS high while sending";
    }
    return "RS-485 mode: the driver keeps the delays at " + std::to_string(took.delayBeforeSendMs) + " ms before and " +
           std::to_string(took.delayAfterSendMs) + " ms after sending, not " + std::to_string(wanted.delayBeforeSendMs) +
           " and " + std::to_string(wanted.delayAfterSendMs);
}

std::string frameRefusal(const LineSettings& settings, const termios& applied, bool pseudoTerminal)
{
    const tcflag_t cflag = applied.c_cflag;
    if ((cflag & CSIZE) != CS8) {
        return "the driver did not keep 8 data bits";
    }
    const Parity read = (cflag & PARENB) == 0 ? Parity::none : (cflag & PARODD) != 0 ? Parity::odd : Parity::even;
    if (read != settings.parity) {
        const std::string asked = parityName(settings.parity);
        if (read == Parity::none && pseudoTerminal) {
            return "the line cannot carry parity " + asked + ": a pseudo-terminal has none";
        }
        return "the driver did not keep parity " + asked + ": it reads back " + parityName(read);
    }
    const StopBits stopBits = (cflag & CSTOPB) != 0 ? StopBits::two : StopBits::one;
    if (stopBits != settings.stopBits) {
        return std::string("the driver did not keep ") + stopBitsName(settings.stopBits) + ": it reads back " +
               stopBitsName(stopBits);
    }
    return {};
}

struct Port::Native {
    int fd = -1;
    termios settings{};
    // The line's settings as open() found them, which close() puts back: a port another
    // program uses after us (a terminal, a modem) is not left in raw mode at our speed.
    termios found{};
    bool foundRead = false;
    Timeouts timeouts;
    // The driver's low-latency flag was clear and we set it: close() clears it again.
    bool lowLatencySet = false;
    // Likewise its RS-485 mode.
    bool rs485Set = false;
    // The last read ended by its count, with nothing written since: what comes next is likely
    // there already (the rest of a reply whose first bytes it read), so a read of bytes that are
    // all due takes what has come before it waits.
    bool readOn = false;
    // A write ended before the driver took all of it: what it did take may still wait to go out,
    // and must not run into the next request.
    bool outputInDoubt = false;
    posix::WakePipe wake;
    // The frame silence before a request, and the sleep through the rest of a reply.
    DeadlineTimer timer;
    // How long one character takes on the line: start bit, 8 data bits, parity, stop bits.
    Clock::duration characterTime{};
};

Port::Port() : native_(std::make_unique<Native>()) {}

Port::~Port()
{
    close();
}

bool Port::isOpen() const
{
    return native_->fd >= 0;
}

bool Port::open(const std::string& portName, unsigned long& osError)
{
    osError = 0;
    const std::string path = devicePath(portName);
    // Non-blocking, so that neither the open nor any read or write waits on modem lines;
    // every wait goes through poll() with a deadline.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        osError = static_cast<unsigned long>(errno);
        return false;
    }
    // Exclusive use, as a Windows port opened without sharing: the advisory lock holds
    // between our own clients whatever their privileges, TIOCEXCL against other programs.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY)) {
        osError = static_cast<unsigned long>(errno);
        ::close(fd);
        return false;
    }
    native_->fd = fd;
    native_->foundRead = ::tcgetattr(fd, &native_->found) == 0;
    return true;
}

bool Port::getState()
{
    return ::tcgetattr(native_->fd, &native_->settings) == 0;
}

bool Port::setState(const LineSettings& settings, std::string& detail)
{
    detail.clear();
    termios& tio = native_->settings;
    if (!makeLineRecord(settings, tio)) {
        return false;
    }
    // tcsetattr succeeds once any part of the change took, and fails when none did: a speed the
    // UART cannot do is quietly replaced, and a pseudo-terminal drops parity. Either way, read
    // back what the line now has, so that a dropped setting is named.
    const bool set = ::tcsetattr(native_->fd, TCSANOW, &tio) == 0;
    termios applied{};
    if (::tcgetattr(native_->fd, &applied) != 0) {
        return false;
    }
    if (::cfgetospeed(&applied) != ::cfgetospeed(&tio)) {
        return false;
    }
    detail = frameRefusal(settings, applied, isPseudoTerminal(native_->fd));
    if (!set || !detail.empty()) {
        return false;
    }
    const long long bits = 10 + (settings.parity != Parity::none ? 1 : 0) + (settings.stopBits == StopBits::two ? 1 : 0);
    native_->characterTime = std::chrono::nanoseconds(bits * 1'000'000'000LL / std::max(settings.baudRate, 1));
    return !settings.rs485.enabled || enableRs485(native_->fd, settings.rs485, native_->rs485Set, detail);
}

bool Port::setTimeouts(const Timeouts& timeouts)
{
    native_->timeouts = timeouts;
    return isOpen();
}

bool Port::setLowLatency(bool on)
{
    if (on == native_->lowLatencySet) {
        return true;
    }
    // Once we are asked to put it back, the flag is no longer ours, whatever the driver answers.
    native_->lowLatencySet = false;
    const LowLatency flag = lowLatencyOf(native_->fd);
    if (flag == LowLatency::unsupported) {
        return false;
    }
    if (on && flag == LowLatency::on) {
        return true;  // already set by someone else, so not ours to clear
    }
    if (!setLowLatencyOf(native_->fd, on)) {
        return false;
    }
    native_->lowLatencySet = on;
    return true;
}

void Port::purge()
{
    // A flush is the driver's work each time; the usual case, nothing arrived and the last write
    // whole, only asks what waits.
    if (native_->outputInDoubt) {
        ::tcflush(native_->fd, TCIOFLUSH);
        native_->outputInDoubt = false;
        return;
    }
    int waiting = 0;
    if (::ioctl(native_->fd, FIONREAD, &waiting) == 0 && waiting == 0) {
        return;
    }
    ::tcflush(native_->fd, TCIFLUSH);
}

Transfer Port::write(const std::uint8_t* data, std::size_t size)
{
    native_->readOn = false;
    const Transfer sent = send(native_->fd, native_->timeouts, data, size);
    if (!sent.ok || sent.count < size) {
        native_->outputInDoubt = true;
    }
    return sent;
}

Transfer Port::read(std::uint8_t* buffer, std::size_t size)
{
    const Waits waits{native_->fd, native_->wake.fd(), native_->settings, native_->timer, {}};
    const Transfer got = receive(waits, native_->timeouts, buffer, size, false, false);
    native_->readOn = got.ok && got.count == size;
    return got;
}

Transfer Port::readExpected(std::uint8_t* buffer, std::size_t size)
{
    const Waits waits{native_->fd, native_->wake.fd(), native_->settings, native_->timer, native_->characterTime};
    const Transfer got = receive(waits, native_->timeouts, buffer, size, true, native_->readOn);
    native_->readOn = got.ok && got.count == size;
    return got;
}

void Port::waitUntil(Clock::time_point at)
{
    native_->timer.sleepUntil(at);
}

void Port::interrupt()
{
    native_->wake.raise();
}

void Port::clearInterrupt()
{
    native_->wake.clear();
}

void Port::close()
{
    if (native_->fd < 0) {
        return;
    }
    setLowLatency(false);
    if (native_->rs485Set) {
        disableRs485Of(native_->fd);
        native_->rs485Set = false;
    }
    if (native_->foundRead) {
        ::tcsetattr(native_->fd, TCSANOW, &native_->found);
        native_->foundRead = false;
    }
    // The exclusive hold outlives the descriptor on a pseudo-terminal unless released.
    ::ioctl(native_->fd, TIOCNXCL);
    ::close(native_->fd);
    native_->fd = -1;
    native_->readOn = false;
}

std::vector<int> settableSpeeds()
{
    return namedSpeeds();
}

}  // namespace zentravo::serial
