#pragma once
// The controller's Modbus RTU slave side as pure functions of bytes and time: answering request
// frames from the register map and the actuator. Finding the frames in a byte stream is
// zentravo/sim/frame_assembler.h's.

#include <chrono>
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

// Requests to this address are for every slave on the line: writes are executed, nothing answers.
constexpr std::uint8_t kBroadcastAddress = 0;

// How a slave answers, whatever its address; every slave on a line shares these.
struct SlaveSettings {
    std::optional<std::int32_t> objectAt;
    // Answer every valid request for this slave with this exception code instead (0: off).
    std::uint8_t forcedException = 0;
};

class Slave {
public:
    Slave(std::uint8_t address, const SlaveSettings& settings);

    enum class Outcome {
        replied,
        broadcast,       // a write to every slave: executed, not answered
        badCrc,          // ignored
        otherSlave,      // ignored
        otherBroadcast,  // a broadcast of a function other than 0x06 and 0x10: ignored
    };
    struct Result {
        Outcome outcome = Outcome::replied;
        ModbusFrame reply;  // with its CRC when replied; empty otherwise
        std::uint8_t exception = 0;  // the exception code replied (or, for a broadcast, not sent), 0 for none
    };

    // What a whole frame is to this slave: a valid request for it (`replied`), a broadcast write,
    // or to be ignored.
    Outcome check(const ModbusFrame& request) const;
    // Handles one whole request frame, CRC included, received at `now`.
    Result handle(const ModbusFrame& request, Clock::time_point now);

    std::uint8_t address() const { return address_; }
    const Actuator& actuator() const { return actuator_; }

private:
    // The reply to a request taken as this slave's own.
    Result answer(const ModbusFrame& request, Clock::time_point now);
    Result readRegisters(const ModbusFrame& request, Clock::time_point now);
    Result writeSingle(const ModbusFrame& request, Clock::time_point now);
    Result writeMultiple(const ModbusFrame& request, Clock::time_point now);
    Result exception(std::uint8_t function, std::uint8_t code) const;
    Result reply(ModbusFrame body) const;
    void store(std::uint16_t reg, std::uint16_t value, Clock::time_point now);
    std::optional<std::uint16_t> load(std::uint16_t reg, const Actuator::State& state) const;

    std::uint8_t address_;
    SlaveSettings settings_;
    Actuator actuator_;
    std::uint16_t motion_[registers::kMotionBlockSize] = {};
};

// Hex bytes separated by spaces, upper case: "01 03 04 18".
std::string hex(const ModbusFrame& bytes);

}  // namespace zentravo::sim
