#pragma once

#include <algorithm>
#include <cstdint>

namespace zentravo {

// Seconds to whole milliseconds, truncated toward zero; a value below zero or not a number
// counts as 0, and one beyond what 32 bits of milliseconds hold as that much.
inline std::uint32_t toMilliseconds(double seconds)
{
    return seconds > 0.0 ? static_cast<std::uint32_t>(std::min(seconds * 1000.0, 4294967295.0)) : 0;
}

}  // namespace zentravo
