#pragma once
// Lines of the --trace output and of the monitor, kept apart from the port so they can be tested.

#include <string>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/modbus_rtu.h"

namespace zentravo::cli {

// "[  0.012345] -> 01 03 04 18 00 02 45 3C": seconds since the tool started, the direction
// (-> request, <- reply) and the bytes in hex.
std::string traceLine(double seconds, bool request, const ModbusFrame& frame);

struct Sample {
    double seconds = 0.0;  // since the monitor started
    zentravo::Status status;
};

std::string csvHeader();
std::string csvLine(const Sample& sample);
std::string monitorLine(const Sample& sample);
// The values of one read-register line: "0x041B = 0xFFF6 = 65526 (signed -10)".
std::string registerLine(unsigned reg, unsigned value);

}  // namespace zentravo::cli
