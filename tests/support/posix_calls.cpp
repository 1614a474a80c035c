/*
 * Turns errno into an exception and a deadline into a poll() timeout.
 */
#include "posix_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zt::posix {

void fail(const std::string& who, const std::string& what)
{
    throw std::runtime_error(who + ": " + what + ": " + std::strerror(errno));
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    // The cast cuts off fractions: 0.9 ms left already reads as 0, which counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace zt::posix
