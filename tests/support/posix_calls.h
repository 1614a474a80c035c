#pragma once
// What the support library's POSIX files share: a failed system call thrown with errno's text,
// and the time left until a deadline in poll()'s milliseconds.

#include <chrono>
#include <string>

namespace zt::posix {

// Throws std::runtime_error "WHO: WHAT: <strerror(errno)>".
[[noreturn]] void fail(const std::string& who, const std::string& what);

// Milliseconds from now until `deadline`, 0 once it has passed.
int remainingMs(std::chrono::steady_clock::time_point deadline);

}  // namespace zt::posix
