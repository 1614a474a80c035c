// Linux: the kernel's termios record, as the C library's tcsetattr() hands it over, without the
// reads before and after that make tcsetattr() three calls.

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "kernel_termios_linux.h"

namespace zentravo::serial {

std::size_t kernelControlCount()
{
    return NCCS;
}

int setKernelRecord(int fd, const KernelRecord& record)
{
    struct termios kernel{};
    kernel.c_iflag = record.iflag;
    kernel.c_oflag = record.oflag;
    kernel.c_cflag = record.cflag;
    kernel.c_lflag = record.lflag;
    kernel.c_line = record.line;
    std::memcpy(kernel.c_cc, record.controls, sizeof kernel.c_cc);
    return ::ioctl(fd, TCSETS, &kernel) == 0 ? 0 : errno;
}

}  // namespace zentravo::serial
