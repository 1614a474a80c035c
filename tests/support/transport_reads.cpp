/*
 * Supplies one fixed Modbus RTU exchange and small helpers that turn a transport read into values
 * a test can compare.
 */
#include "transport_reads.h"

namespace zt::reads {

Bytes request()
{
    return {0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C};
}

Bytes reply()
{
    return {0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D};
}

Bytes head()
{
    // Cuts the 9-byte reply after its first data byte; tail() starts at the same offset, so the
    // two join to the whole.
    const Bytes whole = reply();
    return Bytes(whole.begin(), whole.begin() + 4);
}

Bytes tail()
{
    const Bytes whole = reply();
    return Bytes(whole.begin() + 4, whole.end());
}

zentravo::Timeouts readTimeouts(std::uint32_t intervalMs, std::uint32_t multiplierMs, std::uint32_t constantMs)
{
    zentravo::Timeouts timeouts;
    timeouts.readIntervalMs = intervalMs;
    timeouts.readTotalMultiplierMs = multiplierMs;
    timeouts.readTotalConstantMs = constantMs;
    return timeouts;
}

zentravo::Timeouts clientTimeouts()
{
    // For a 9-byte read the total is 10 x 9 + 1000 = 1090 ms.
    return readTimeouts(50, 10, 1000);
}

Got readUpTo(zentravo::Transport& line, std::size_t size)
{
    Bytes buffer(size);
    const zentravo::Transfer transfer = line.read(buffer.data(), size);
    // Keeps just the bytes that came, also after a failed read.
    buffer.resize(transfer.count);
    return {transfer, buffer};
}

Ms since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
}

}  // namespace zt::reads
