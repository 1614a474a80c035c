#include "trace.h"

#include <cstdio>
#include <cstdint>

namespace zentravo::cli {

namespace {

std::string fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

}  // namespace

std::string traceLine(double seconds, bool request, const ModbusFrame& frame)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%10.6f]", seconds);
    std::string line = std::string(stamp) + (request ? " ->" : " <-");
    static const char digits[] = "0123456789ABCDEF";
    for (const std::uint8_t byte : frame) {
        line += ' ';
        line += digits[byte >> 4];
        line += digits[byte & 0x0F];
    }
    return line;
}

std::string csvHeader()
{
    return "time_s,position,speed,current";
}

std::string csvLine(const Sample& sample)
{
    return fixed(sample.seconds, 3) + ',' + std::to_string(sample.status.position) + ',' +
           std::to_string(sample.status.speed) + ',' + std::to_string(sample.status.current);
}

std::string monitorLine(const Sample& sample)
{
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%9.3f s  position %11d  speed %6d  current %6d", sample.seconds,
                  sample.status.position, sample.status.speed, sample.status.current);
    return buffer;
}

std::string registerLine(unsigned reg, unsigned value)
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "0x%04X = 0x%04X = %u", reg & 0xFFFFu, value & 0xFFFFu, value & 0xFFFFu);
    std::string line = buffer;
    if (value >= 0x8000u && value <= 0xFFFFu) {
        line += " (signed " + std::to_string(static_cast<int>(value) - 0x10000) + ")";
    }
    return line;
}

}  // namespace zentravo::cli
