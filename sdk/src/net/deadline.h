#pragma once

#include <algorithm>
#include <chrono>

namespace zentravo::net {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, rounded up so that a wait never ends just before it; 0 once it
// has passed.
inline int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace zentravo::net
