#pragma once
// The line record in the kernel's own form, set with one TCSETS. Apart from posix_line_linux.cpp
// because the kernel's struct termios and the C library's share a name and cannot meet in one file.

#include <cstddef>
#include <cstdint>

namespace zentravo::serial {

// What TCSETS carries: the mode flags, the line discipline and the first kernelControlCount()
// control characters; the speeds travel in the flags.
struct KernelRecord {
    std::uint32_t iflag = 0;
    std::uint32_t oflag = 0;
    std::uint32_t cflag = 0;
    std::uint32_t lflag = 0;
    std::uint8_t line = 0;
    const std::uint8_t* controls = nullptr;
};

// How many control characters the kernel's record holds.
std::size_t kernelControlCount();

// Applies `record` to the line `fd` at once; 0 or the errno of the refusal.
int setKernelRecord(int fd, const KernelRecord& record);

}  // namespace zentravo::serial
