#pragma once
// The controller's holding registers, shared by the client and the simulated controller.

#include <cstdint>

namespace zentravo::registers {

// The motion block, written in this order when written together.
constexpr std::uint16_t kMotionBlock = 0x0102;
constexpr std::uint16_t kMotionBlockSize = 7;
constexpr std::uint16_t kTargetPositionHigh = 0x0102;  // then the low word at 0x0103
constexpr std::uint16_t kSpeed = 0x0104;               // percent
constexpr std::uint16_t kForce = 0x0105;               // percent
constexpr std::uint16_t kMotionParamA = 0x0106;
constexpr std::uint16_t kMotionParamB = 0x0107;
constexpr std::uint16_t kTrigger = 0x0108;  // 1 starts the motion

// The reported values.
constexpr std::uint16_t kReportBlock = 0x0418;
constexpr std::uint16_t kReportBlockSize = 4;
constexpr std::uint16_t kReportedPositionHigh = 0x0418;  // then the low word at 0x0419
constexpr std::uint16_t kReportedSpeed = 0x041A;         // signed
constexpr std::uint16_t kReportedCurrent = 0x041B;       // signed

}  // namespace zentravo::registers
