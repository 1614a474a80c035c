#pragma once
// The ranges of a move's values: the tool's options and the bridge's commands check the same.

#include <cstdint>
#include <limits>

namespace zentravo::cli {

struct Limits {
    long long low;
    long long high;
    bool contains(long long value) const { return value >= low && value <= high; }
};

constexpr Limits kPositionLimits{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
constexpr Limits kPercentLimits{0, 100};  // speed and force

}  // namespace zentravo::cli
