#pragma once
// Lines of the --trace output and of the monitor, kept apart from the port so they can be tested.

#include <chrono>
#include <string>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"
#include "zentravo/modbus_rtu.h"

namespace zentravo::cli {

// "[  0.012345] -> 01 03 04 18 00 02 45 3C": seconds since the tool started, the direction
// (-> request, <- reply) and the bytes in hex.
std::string traceLine(double seconds, bool request, const ModbusFrame& frame);
// The --trace observer of a bus: a trace line on standard error for each frame, its time
// counted from `started`.
zentravo::FrameObserver traceObserver(std::chrono::steady_clock::time_point started);

struct Sample {
    double seconds = 0.0;  // since the monitor started
    zentravo::Status status;
    int slave = 0;  // shown when not 0: with several controllers on the line
};

// With `slaves`, a column for the slave address after the time.
std::string csvHeader(bool slaves);
std::string csvLine(const Sample& sample);
std::string monitorLine(const Sample& sample);
// The line of `read`: "position 9000, speed 0, current 0", after "slave 2: " when `slave` is not 0.
std::string readLine(const zentravo::Status& status, int slave);
// The values of one read-register line: "0x041B = 0xFFF6 = 65526 (signed -10)".
std::string registerLine(unsigned reg, unsigned value);

// The --json lines, one object each, the slave always named:
// {"slave":1,"position":9000,"speed":0,"current":0}
std::string statusJson(const zentravo::Status& status, int slave);
// {"time_s":0.500,"slave":1,"position":9000,"speed":0,"current":0}
std::string sampleJson(double seconds, const zentravo::Status& status, int slave);
// {"register":1048,"value":65526}
std::string registerJson(unsigned reg, unsigned value);

}  // namespace zentravo::cli
