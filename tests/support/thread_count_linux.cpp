#include <filesystem>
#include <iterator>
#include <system_error>

#include "memory_line.h"

namespace zt {

std::optional<std::size_t> threadCount()
{
    std::error_code error;
    const std::filesystem::directory_iterator tasks("/proc/self/task", error);
    if (error) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

}  // namespace zt
