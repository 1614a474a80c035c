// Linux: the speeds its termios names beyond POSIX's, mark and space parity, the tty layer's
// 64-byte reads and VMIN set with one TCSETS, the pseudo-terminals' device numbers,
// ASYNC_LOW_LATENCY through TIOCSSERIAL, RS-485 through TIOCSRS485, and deadlines on a timerfd.

#include <linux/major.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "kernel_termios_linux.h"
#include "posix_line.h"

namespace zentravo::serial {

namespace {

struct Entry {
    int rate;
    speed_t constant;
};

const Entry table[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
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
    return CMSPAR;
}

std::size_t readMinimumLimit()
{
    return 64;
}

bool setReadMinimumOf(int fd, const termios& record)
{
    static_assert(NCCS >= 19, "the C library's record holds the kernel's control characters");
    KernelRecord kernel;
    kernel.iflag = record.c_iflag;
    kernel.oflag = record.c_oflag;
    kernel.cflag = record.c_cflag;
    kernel.lflag = record.c_lflag;
    kernel.line = record.c_line;
    kernel.controls = record.c_cc;
    return kernelControlCount() <= NCCS && setKernelRecord(fd, kernel) == 0;
}

bool isPseudoTerminal(int fd)
{
    // Unix98 pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143, the old BSD-style
    // ones (/dev/ttyp0) major 3. Their driver keeps 8 data bits without parity whatever it is told.
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    const unsigned int major = ::major(info.st_rdev);
    return (major >= UNIX98_PTY_SLAVE_MAJOR && major < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
           major == PTY_SLAVE_MAJOR;
}

LowLatency lowLatencyOf(int fd)
{
    // A pseudo-terminal, or a driver without the request, answers with an error.
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) {
        return LowLatency::unsupported;
    }
    return (info.flags & static_cast<int>(ASYNC_LOW_LATENCY)) != 0 ? LowLatency::on : LowLatency::off;
}

bool setLowLatencyOf(int fd, bool on)
{
    serial_struct info{};
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) {
        return false;
    }
    const int flag = static_cast<int>(ASYNC_LOW_LATENCY);
    info.flags = on ? (info.flags | flag) : (info.flags & ~flag);
    return ::ioctl(fd, TIOCSSERIAL, &info) == 0;
}

namespace {

Rs485Mode modeOf(const serial_rs485& config)
{
    Rs485Mode mode;
    mode.enabled = (config.flags & SER_RS485_ENABLED) != 0;
    mode.rtsOnSend = (config.flags & SER_RS485_RTS_ON_SEND) != 0 && (config.flags & SER_RS485_RTS_AFTER_SEND) == 0;
    mode.delayBeforeSendMs = config.delay_rts_before_send;
    mode.delayAfterSendMs = config.delay_rts_after_send;
    return mode;
}

// Reads the driver's whole record, changes it with `change` and sets it; the driver writes back
// what it took. A pseudo-terminal, or a UART driver without the mode, answers ENOTTY.
template <typename Change>
int changeRs485(int fd, serial_rs485& config, Change change)
{
    config = serial_rs485{};
    if (::ioctl(fd, TIOCGRS485, &config) != 0) {
        return errno;
    }
    change(config);
    if (::ioctl(fd, TIOCSRS485, &config) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

int rs485Of(int fd, Rs485Mode& mode)
{
    serial_rs485 config{};
    if (::ioctl(fd, TIOCGRS485, &config) != 0) {
        return errno;
    }
    mode = modeOf(config);
    return 0;
}

int enableRs485Of(int fd, Rs485Mode& mode)
{
    serial_rs485 config{};
    const int error = changeRs485(fd, config, [&mode](serial_rs485& c) {
        c.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        c.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
        c.delay_rts_before_send = mode.delayBeforeSendMs;
        c.delay_rts_after_send = mode.delayAfterSendMs;
    });
    if (error == 0) {
        mode = modeOf(config);
    }
    return error;
}

int disableRs485Of(int fd)
{
    serial_rs485 config{};
    return changeRs485(fd, config, [](serial_rs485& c) { c.flags &= ~static_cast<__u32>(SER_RS485_ENABLED); });
}

DeadlineTimer::DeadlineTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

DeadlineTimer::~DeadlineTimer()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool DeadlineTimer::arm(std::chrono::steady_clock::time_point at)
{
    if (fd_ < 0) {
        return false;
    }
    // The steady clock is CLOCK_MONOTONIC here. A time at or before the clock's zero would
    // disarm the timer instead: 1 ns is as past as any.
    const long long ns = std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

void DeadlineTimer::disarm()
{
    if (fd_ >= 0) {
        const itimerspec off{};
        ::timerfd_settime(fd_, 0, &off, nullptr);
    }
}

void DeadlineTimer::sleepUntil(std::chrono::steady_clock::time_point at)
{
    if (arm(at)) {
        std::uint64_t fired = 0;
        while (::read(fd_, &fired, sizeof fired) < 0 && errno == EINTR) {
        }
    }
    for (auto now = std::chrono::steady_clock::now(); now < at; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(at - now);
    }
}

}  // namespace zentravo::serial
