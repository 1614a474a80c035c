#include "memory_line.h"

namespace zt {

// Where a process's threads cannot be counted steadily (a Windows process has thread-pool workers
// of the system's own that come and go), the tests that count them check the rest only.
std::optional<std::size_t> threadCount()
{
    return std::nullopt;
}

std::optional<std::size_t> settledThreadCount()
{
    return std::nullopt;
}

std::optional<std::size_t> threadCountOnceAt(std::size_t, std::chrono::milliseconds)
{
    return std::nullopt;
}

}  // namespace zt
