#pragma once
/// \file
/// The silence that ends a frame on a serial line, as a pure function of its speed.

#include <chrono>

namespace zentravo {

/// The silence a master keeps on a serial line between a reply's last byte and its next request
/// (LineSettings::frameSilence). Each shorter one lets a sweep of several controllers, or
/// requests back to back, go faster, at a risk that only the controllers on the line can say.
enum class FrameSilence {
    /// 3.5 character times of 10 bits up to 19200 bit/s, 1.75 ms above it, as Modbus over serial
    /// lines prescribes (the default): what every controller that keeps the rule can take.
    fixed,
    /// 3.5 character times at the line's speed at every speed: the same up to 19200 bit/s, shorter
    /// above it (0.30 ms at 115200 bit/s). A controller that waits the fixed 1.75 ms for the end
    /// of a frame hears the reply before and the next request as one frame, fails its CRC and
    /// does not answer; on a line of several controllers, so may the next one, which only heard
    /// the reply. The master sees a timeout.
    characters,
    /// None: the next request follows the reply at once. A controller that ends frames by the
    /// line's silence hears the two as one frame and does not answer, and one still driving the
    /// line after its reply (its RS-485 driver turning round) may spoil the request's first
    /// bytes. The master sees a timeout.
    none,
};

}  // namespace zentravo

namespace zentravo::rtu {

/// The line's silence that ends a frame at `baud` bit/s: 3.5 character times of 10 bits, and
/// 1.75 ms above 19200 bit/s, as Modbus over serial lines prescribes. Pure.
std::chrono::nanoseconds frameSilence(int baud);

/// The silence a master keeps at `baud` bit/s by `rule`. Pure.
std::chrono::nanoseconds frameSilence(int baud, FrameSilence rule);

}  // namespace zentravo::rtu
