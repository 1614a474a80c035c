#pragma once
// What the transport tests (the in-memory one and TCP's) share: the read of the position and its
// reply, the read-timeout settings, one read with what it returned, and the time since a start.
// Every platform.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zentravo/transport.h"

namespace zt::reads {

using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

// A read of the position and its answer, 9000, as the controller sends it, and the answer's
// first four bytes and the rest.
Bytes request();
Bytes reply();
Bytes head();
Bytes tail();

zentravo::Timeouts readTimeouts(std::uint32_t intervalMs, std::uint32_t multiplierMs, std::uint32_t constantMs);
// The bus's line settings at a timeout base of 1 s: 50 ms between bytes, 10 ms per byte + 1 s in all.
zentravo::Timeouts clientTimeouts();

struct Got {
    zentravo::Transfer transfer;
    Bytes bytes;
};

// One read of up to `size` bytes.
Got readUpTo(zentravo::Transport& line, std::size_t size);

Ms since(std::chrono::steady_clock::time_point start);

}  // namespace zt::reads
