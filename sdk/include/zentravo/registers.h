#pragma once
/// \file
/// The controller's holding registers, shared by the client and the simulated controller.

#include <cstdint>

/// The controller's register map.
namespace zentravo::registers {

// The motion block, written in this order when written together.
constexpr std::uint16_t kMotionBlock = 0x0102;         ///< First register of the motion block.
constexpr std::uint16_t kMotionBlockSize = 7;          ///< Registers in the motion block.
constexpr std::uint16_t kTargetPositionHigh = 0x0102;  ///< Target position, high word; low word at 0x0103.
constexpr std::uint16_t kSpeed = 0x0104;               ///< Speed, percent.
constexpr std::uint16_t kForce = 0x0105;               ///< Force, percent.
constexpr std::uint16_t kMotionParamA = 0x0106;        ///< Motion parameter A.
constexpr std::uint16_t kMotionParamB = 0x0107;        ///< Motion parameter B.
constexpr std::uint16_t kTrigger = 0x0108;             ///< Trigger word: 1 starts the motion as loaded.

// The reported values.
constexpr std::uint16_t kReportBlock = 0x0418;           ///< First register of the reported values.
constexpr std::uint16_t kReportBlockSize = 4;            ///< Registers in the reported values.
constexpr std::uint16_t kReportedPositionHigh = 0x0418;  ///< Position, high word; low word at 0x0419.
constexpr std::uint16_t kReportedSpeed = 0x041A;         ///< Speed, signed percent.
constexpr std::uint16_t kReportedCurrent = 0x041B;       ///< Current, signed.

}  // namespace zentravo::registers
