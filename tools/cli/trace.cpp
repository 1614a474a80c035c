/*
 * Turns bus frames, servo status samples and register values into single lines of text, as trace,
 * plain, CSV or JSON output. The functions that build lines keep no state and return strings
 * without a newline; only the observer from traceObserver prints, handing each traceLine to
 * standard error. In the text and CSV forms a slave number of 0 means the slave is left out, while
 * the JSON forms write the number as it is.
 */
#include "trace.h"

#include <cstdint>
#include <cstdio>

#include "json.h"
#include "zentravo/console.h"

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
    // Width 10 with six decimals leaves three digits before the point, so stamps line up until
    // 1000 seconds and then grow wider.
    std::snprintf(stamp, sizeof stamp, "[%10.6f]", seconds);
    std::string line = std::string(stamp) + (request ? " ->" : " <-");
    static const char digits[] = "0123456789ABCDEF";
    for (const std::uint8_t byte : frame) {
        line += ' ';
        // High half first: byte 0x3C gives '3' and then 'C'.
        line += digits[byte >> 4];
        line += digits[byte & 0x0F];
    }
    return line;
}

zentravo::FrameObserver traceObserver(std::chrono::steady_clock::time_point started)
{
    // `started` is captured by value, so the observer can outlive this call. The steady clock
    // keeps the times from jumping when the system time is changed.
    return [started](zentravo::FrameDirection direction, const ModbusFrame& frame) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        zentravo::console::err(traceLine(seconds, direction == zentravo::FrameDirection::request, frame));
    };
}

std::string csvHeader(bool slaves)
{
    return slaves ? "time_s,slave,position,speed,current" : "time_s,position,speed,current";
}

std::string csvLine(const Sample& sample)
{
    // The slave column is dropped here when the sample's slave is 0, but in csvHeader when
    // `slaves` is false. The caller has to keep the two in step, or the columns shift against
    // their titles.
    return fixed(sample.seconds, 3) + ',' + (sample.slave == 0 ? "" : std::to_string(sample.slave) + ',') +
           std::to_string(sample.status.position) + ',' + std::to_string(sample.status.speed) + ',' +
           std::to_string(sample.status.current);
}

std::string monitorLine(const Sample& sample)
{
    char slave[32] = "";
    if (sample.slave != 0) {
        std::snprintf(slave, sizeof slave, "  slave %3d", sample.slave);
    }
    char buffer[160];
    // Fixed widths keep the columns in place from one line to the next; 11 characters hold even
    // the lowest 32-bit position, -2147483648.
    std::snprintf(buffer, sizeof buffer, "%9.3f s%s  position %11d  speed %6d  current %6d", sample.seconds, slave,
                  sample.status.position, sample.status.speed, sample.status.current);
    return buffer;
}

std::string readLine(const zentravo::Status& status, int slave)
{
    return (slave == 0 ? std::string() : "slave " + std::to_string(slave) + ": ") + "position " +
           std::to_string(status.position) + ", speed " + std::to_string(status.speed) + ", current " +
           std::to_string(status.current);
}

std::string registerLine(unsigned reg, unsigned value)
{
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "0x%04X = 0x%04X = %u", reg & 0xFFFFu, value & 0xFFFFu, value & 0xFFFFu);
    std::string line = buffer;
    // From 0x8000 up the top bit of a 16-bit register is set, so the two's complement reading is
    // added: 0x8000 is 32768 and, less 0x10000, -32768.
    if (value >= 0x8000u && value <= 0xFFFFu) {
        line += " (signed " + std::to_string(static_cast<int>(value) - 0x10000) + ")";
    }
    return line;
}

std::string statusJson(const zentravo::Status& status, int slave)
{
    return JsonLine()
        .number("slave", slave)
        .number("position", status.position)
        .number("speed", status.speed)
        .number("current", status.current)
        .str();
}

std::string sampleJson(double seconds, const zentravo::Status& status, int slave)
{
    return JsonLine()
        .number("time_s", seconds, 3)
        .number("slave", slave)
        .number("position", status.position)
        .number("speed", status.speed)
        .number("current", status.current)
        .str();
}

std::string registerJson(unsigned reg, unsigned value)
{
    return JsonLine().number("register", reg & 0xFFFFu).number("value", value & 0xFFFFu).str();
}

}  // namespace zentravo::cli
