/*
 * Plays one Modbus RTU slave: a request frame and the current time go in, an outcome and the reply
 * bytes come out. handle() lets check() sort out frames that are damaged or meant for others, then
 * answer() picks a register handler by function code. Reads go through load() and writes through
 * store(). Written words wait in motion_ until a trigger hands them to actuator_, whose state at
 * the passed time fills the report registers.
 */
#include "zentravo/sim/slave.h"

#include <utility>

namespace zentravo::sim {

namespace {

// Registers and counts travel high byte first: 0x04 0x18 gives 0x0418.
std::uint16_t word(const ModbusFrame& frame, std::size_t at)
{
    return static_cast<std::uint16_t>((frame[at] << 8) | frame[at + 1]);
}

void appendWord(ModbusFrame& frame, std::uint16_t value)
{
    frame.push_back(static_cast<std::uint8_t>(value >> 8));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The whole run must lie inside the block. The sums are 32 bits wide, so 0xFFFF + 2 stays 0x10001
// and does not wrap to a low register.
bool inBlock(std::uint16_t first, std::uint16_t count, std::uint16_t block, std::uint16_t size)
{
    return first >= block && static_cast<std::uint32_t>(first) + count <= static_cast<std::uint32_t>(block) + size;
}

}  // namespace

Slave::Slave(std::uint8_t address, const SlaveSettings& settings)
    : address_(address), settings_(settings), actuator_(settings.objectAt)
{
}

// Outcome::replied means here only that the frame is addressed to this slave; no reply exists yet.
Slave::Outcome Slave::check(const ModbusFrame& request) const
{
    const std::size_t n = request.size();
    // The CRC covers all but the last two bytes and, unlike registers, comes low byte first. The
    // length test has to stay in front: n - 2 is unsigned and would wrap for a shorter frame.
    if (n < 4 || rtu::crc16(request.data(), n - 2) != static_cast<std::uint16_t>(request[n - 2] | (request[n - 1] << 8))) {
        return Outcome::badCrc;
    }
    // Only the two writes are carried out on a broadcast; a broadcast read would have nobody to
    // answer it.
    if (request[0] == kBroadcastAddress) {
        const std::uint8_t function = request[1];
        return function == rtu::kWriteSingleRegister || function == rtu::kWriteMultipleRegisters ? Outcome::broadcast
                                                                                                 : Outcome::otherBroadcast;
    }
    return request[0] == address_ ? Outcome::replied : Outcome::otherSlave;
}

Slave::Result Slave::handle(const ModbusFrame& request, Clock::time_point now)
{
    const Outcome outcome = check(request);
    if (outcome != Outcome::replied && outcome != Outcome::broadcast) {
        return {outcome, {}, 0};
    }
    Result result = answer(request, now);
    if (outcome == Outcome::broadcast) {
        // Executed as if addressed to this slave; nobody answers a broadcast.
        result.outcome = Outcome::broadcast;
        // Only the reply is emptied; an exception code set by answer() stays in the result.
        result.reply.clear();
    }
    return result;
}

Slave::Result Slave::answer(const ModbusFrame& request, Clock::time_point now)
{
    const std::uint8_t function = request[1];
    // A forced exception comes before the dispatch, so a write refused this way stores nothing and
    // triggers nothing.
    if (settings_.forcedException != 0) {
        return exception(function, settings_.forcedException);
    }
    switch (function) {
    case rtu::kReadHoldingRegisters:
        return readRegisters(request, now);
    case rtu::kWriteSingleRegister:
        return writeSingle(request, now);
    case rtu::kWriteMultipleRegisters:
        return writeMultiple(request, now);
    default:
        return exception(function, kIllegalFunction);
    }
}

Slave::Result Slave::readRegisters(const ModbusFrame& request, Clock::time_point now)
{
    if (request.size() != 8) {
        return exception(request[1], kIllegalDataValue);
    }
    const std::uint16_t first = word(request, 2);
    const std::uint16_t count = word(request, 4);
    // 125 registers make 250 data bytes, which still fits the one-byte count in the reply.
    if (count < 1 || count > 125) {
        return exception(request[1], kIllegalDataValue);
    }
    // One snapshot serves the whole read, so the high and low words of the position belong to the
    // same moment.
    const Actuator::State state = actuator_.state(now);
    ModbusFrame body{address_, rtu::kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
    // The counter is 32 bits wide because the end can be 0x10000, which a 16-bit counter would
    // never reach.
    for (std::uint32_t reg = first; reg < static_cast<std::uint32_t>(first) + count; ++reg) {
        const std::optional<std::uint16_t> value = load(static_cast<std::uint16_t>(reg), state);
        // A single unmapped register refuses the whole read; the words gathered so far are thrown
        // away.
        if (!value) {
            return exception(request[1], kIllegalDataAddress);
        }
        appendWord(body, *value);
    }
    return reply(std::move(body));
}

Slave::Result Slave::writeSingle(const ModbusFrame& request, Clock::time_point now)
{
    if (request.size() != 8) {
        return exception(request[1], kIllegalDataValue);
    }
    const std::uint16_t reg = word(request, 2);
    if (!inBlock(reg, 1, registers::kMotionBlock, registers::kMotionBlockSize)) {
        return exception(request[1], kIllegalDataAddress);
    }
    store(reg, word(request, 4), now);
    // The reply echoes the request.
    return reply(ModbusFrame(request.begin(), request.begin() + 6));
}

Slave::Result Slave::writeMultiple(const ModbusFrame& request, Clock::time_point now)
{
    const std::uint16_t first = word(request, 2);
    const std::uint16_t count = word(request, 4);
    const std::size_t bytes = request[6];
    if (count < 1 || count > 123 || bytes != 2u * count || request.size() != 9 + bytes) {
        return exception(request[1], kIllegalDataValue);
    }
    // The whole run is checked before the first store, so a refused write leaves no register
    // changed.
    if (!inBlock(first, count, registers::kMotionBlock, registers::kMotionBlockSize)) {
        return exception(request[1], kIllegalDataAddress);
    }
    // In register order, so a trigger in the same frame starts the motion just loaded.
    for (std::uint16_t i = 0; i < count; ++i) {
        store(static_cast<std::uint16_t>(first + i), word(request, 7 + 2 * static_cast<std::size_t>(i)), now);
    }
    return reply(ModbusFrame(request.begin(), request.begin() + 6));
}

// The register must lie in the motion block; both writers check that with inBlock() before they
// call.
void Slave::store(std::uint16_t reg, std::uint16_t value, Clock::time_point now)
{
    if (reg != registers::kTrigger) {
        motion_[reg - registers::kMotionBlock] = value;
        return;
    }
    // The trigger word acts and keeps nothing: it always reads back 0.
    if (value == 1) {
        // Words 0xFFFF and 0xFC18 give the target -1000. Only the first four words shape the
        // motion; the others are just kept for reading back.
        const auto target = static_cast<std::int32_t>((static_cast<std::uint32_t>(motion_[0]) << 16) | motion_[1]);
        actuator_.start(target, static_cast<std::int16_t>(motion_[2]), static_cast<std::int16_t>(motion_[3]), now);
    }
}

std::optional<std::uint16_t> Slave::load(std::uint16_t reg, const Actuator::State& state) const
{
    if (inBlock(reg, 1, registers::kMotionBlock, registers::kMotionBlockSize)) {
        return reg == registers::kTrigger ? std::uint16_t{0} : motion_[reg - registers::kMotionBlock];
    }
    // Negative positions go out in two's complement: -300 becomes 0xFFFFFED4, read as 0xFFFF and
    // 0xFED4.
    const auto position = static_cast<std::uint32_t>(state.position);
    switch (reg) {
    case registers::kReportBlock:
        return static_cast<std::uint16_t>(position >> 16);
    case registers::kReportBlock + 1:
        return static_cast<std::uint16_t>(position & 0xFFFF);
    case registers::kReportBlock + 2:
        return static_cast<std::uint16_t>(state.speed);
    case registers::kReportBlock + 3:
        return static_cast<std::uint16_t>(state.current);
    default:
        return std::nullopt;
    }
}

// The outcome stays replied, since an exception is an answer too; the nonzero exception field
// tells it apart.
Slave::Result Slave::exception(std::uint8_t function, std::uint8_t code) const
{
    Result result = reply({address_, static_cast<std::uint8_t>(function | rtu::kExceptionFlag), code});
    result.exception = code;
    return result;
}

// Takes a body without CRC and appends one, so handlers that echo a request pass only its first
// six bytes.
Slave::Result Slave::reply(ModbusFrame body) const
{
    rtu::appendCrc(body);
    return {Outcome::replied, std::move(body), 0};
}

std::string hex(const ModbusFrame& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

}  // namespace zentravo::sim
