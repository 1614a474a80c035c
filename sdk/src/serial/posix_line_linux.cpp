// Linux: the speeds its termios names beyond POSIX's, and ASYNC_LOW_LATENCY through TIOCSSERIAL.

#include <linux/serial.h>
#include <sys/ioctl.h>

#include "posix_line.h"

namespace zentravo::serial {

bool speedConstant(int baudRate, speed_t& speed)
{
    struct Entry {
        int rate;
        speed_t constant;
    };
    static const Entry table[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Entry& entry : table) {
        if (entry.rate == baudRate) {
            speed = entry.constant;
            return true;
        }
    }
    return false;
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

}  // namespace zentravo::serial
