#pragma once
// The controller's Modbus RTU slave side as pure functions of bytes and time: finding request
// frames in a byte stream, and answering them from the register map and the actuator.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zentravo/modbus_rtu.h"
#include "zentravo/registers.h"
#include "zentravo/sim/actuator.h"

namespace zentravo::sim {

// Modbus exception codes.
constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kIllegalDataAddress = 0x02;
constexpr std::uint8_t kIllegalDataValue = 0x03;

// Length of the request frame that starts with `data`, told by its function code:
// 0 while too few bytes have arrived to tell, kLengthUnknown for a function whose layout
// is not known (such a frame ends with the line's silence).
constexpr std::size_t kLengthUnknown = static_cast<std::size_t>(-1);
std::size_t requestLength(const std::uint8_t* data, std::size_t size);

// The line's silence that ends a frame: 3.5 character times of 10 bits, and at least 1.75 ms
// above 19200 bit/s, as Modbus over serial lines prescribes.
std::chrono::nanoseconds frameSilence(int baud);

// Cuts a received byte stream into request frames: by length from the function code, and
// after a silence, which also drops an incomplete frame so the next one is found again.
class FrameAssembler {
public:
    explicit FrameAssembler(std::chrono::nanoseconds silence);

    struct Piece {
        ModbusFrame bytes;
        bool complete = false;  // false: bytes dropped at a silence, no frame
    };

    // Adds bytes received at `now` and returns what they complete.
    std::vector<Piece> push(const std::uint8_t* data, std::size_t size, Clock::time_point now);
    // Ends the pending bytes if the silence has passed by `now`.
    std::vector<Piece> idle(Clock::time_point now);
    // When the silence after the pending bytes ends, if any are pending.
    std::optional<Clock::time_point> silenceEnds() const;

private:
    void takeFrames(std::vector<Piece>& out);
    std::chrono::nanoseconds silence_;
    ModbusFrame pending_;
    Clock::time_point lastByte_{};
};

// How the slave answers, beside its address.
struct SlaveSettings {
    std::uint8_t address = 1;
    std::optional<std::int32_t> objectAt;
    // Answer every valid request for this slave with this exception code instead (0: off).
    std::uint8_t forcedException = 0;
};

class Slave {
public:
    explicit Slave(const SlaveSettings& settings);

    enum class Outcome {
        replied,
        badCrc,      // ignored
        otherSlave,  // ignored
    };
    struct Result {
        Outcome outcome = Outcome::replied;
        ModbusFrame reply;  // with its CRC when replied
        std::uint8_t exception = 0;  // the exception code replied, 0 for a normal reply
    };

    // Whether a whole frame is a valid request for this slave (`replied`) or is to be ignored.
    Outcome check(const ModbusFrame& request) const;
    // Handles one whole request frame, CRC included, received at `now`.
    Result handle(const ModbusFrame& request, Clock::time_point now);

    const Actuator& actuator() const { return actuator_; }

private:
    Result readRegisters(const ModbusFrame& request, Clock::time_point now);
    Result writeSingle(const ModbusFrame& request, Clock::time_point now);
    Result writeMultiple(const ModbusFrame& request, Clock::time_point now);
    Result exception(std::uint8_t function, std::uint8_t code) const;
    Result reply(ModbusFrame body) const;
    void store(std::uint16_t reg, std::uint16_t value, Clock::time_point now);
    std::optional<std::uint16_t> load(std::uint16_t reg, const Actuator::State& state) const;

    SlaveSettings settings_;
    Actuator actuator_;
    std::uint16_t motion_[registers::kMotionBlockSize] = {};
};

// Hex bytes separated by spaces, upper case: "01 03 04 18".
std::string hex(const ModbusFrame& bytes);

}  // namespace zentravo::sim
