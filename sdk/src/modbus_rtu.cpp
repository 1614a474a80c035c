#include "zentravo/modbus_rtu.h"

#include <algorithm>
#include <array>

namespace zentravo::rtu {

namespace {

// What the CRC's eight shifts (polynomial 0xA001, reflected) do to each byte value, worked out
// once: the CRC of every request and reply then costs a lookup a byte.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t value = 0; value < table.size(); ++value) {
        std::uint16_t crc = static_cast<std::uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x0001) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                      : static_cast<std::uint16_t>(crc >> 1);
        }
        table[value] = crc;
    }
    return table;
}();

}  // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t size)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
    }
    return crc;
}

std::uint16_t crc16(const ModbusFrame& bytes)
{
    return crc16(bytes.data(), bytes.size());
}

void appendCrc(ModbusFrame& frame)
{
    const std::uint16_t crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

namespace {

void appendWord(ModbusFrame& frame, std::uint16_t word)
{
    frame.push_back(static_cast<std::uint8_t>(word >> 8));
    frame.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

ModbusFrame header(int slaveId, std::uint8_t function, std::uint16_t reg)
{
    ModbusFrame frame;
    frame.push_back(static_cast<std::uint8_t>(slaveId & 0xFF));
    frame.push_back(function);
    appendWord(frame, reg);
    return frame;
}

}  // namespace

ModbusFrame buildReadHoldingRegisters(int slaveId, std::uint16_t first, std::uint16_t count)
{
    ModbusFrame frame = header(slaveId, kReadHoldingRegisters, first);
    appendWord(frame, count);
    appendCrc(frame);
    return frame;
}

ModbusFrame buildWriteSingleRegister(int slaveId, std::uint16_t reg, std::uint16_t value)
{
    ModbusFrame frame = header(slaveId, kWriteSingleRegister, reg);
    appendWord(frame, value);
    appendCrc(frame);
    return frame;
}

ModbusFrame buildWriteMultipleRegisters(int slaveId, std::uint16_t first, const RegisterValues& values)
{
    ModbusFrame frame = header(slaveId, kWriteMultipleRegisters, first);
    frame.reserve(9 + 2 * values.size());
    appendWord(frame, static_cast<std::uint16_t>(values.size() & 0xFFFF));
    frame.push_back(static_cast<std::uint8_t>((2 * values.size()) & 0xFF));
    for (std::uint16_t value : values) {
        appendWord(frame, value);
    }
    appendCrc(frame);
    return frame;
}

Check checkReply(const ModbusFrame& reply, int slaveId)
{
    const std::size_t n = reply.size();
    if (n == 0) {
        return {Errc::timeout, "Read timeout (no data)"};
    }
    if (n < 2) {
        return {Errc::responseTooShort, "Response too short"};
    }
    const std::uint16_t received = static_cast<std::uint16_t>(reply[n - 2] | (reply[n - 1] << 8));
    if (received != crc16(reply.data(), n - 2)) {
        return {Errc::crc, "CRC Error"};
    }
    // A frame with a valid CRC from another station is not this controller's answer.
    if (reply[0] != static_cast<std::uint8_t>(slaveId & 0xFF)) {
        return {Errc::slaveMismatch, "Response slave address mismatch"};
    }
    return {};
}

Check checkReadReply(const ModbusFrame& reply, int count, RegisterValues& values)
{
    if (count < 0 || reply.size() < 2 * static_cast<std::size_t>(count) + 5) {
        // The read's own exception reply keeps the length text, and says what the slave sent.
        if (reply.size() == 5 && reply[1] == (kReadHoldingRegisters | kExceptionFlag)) {
            return {Errc::modbusException, "Response data length mismatch", reply[2]};
        }
        return {Errc::lengthMismatch, "Response data length mismatch"};
    }
    if (reply[1] != kReadHoldingRegisters) {
        return {Errc::functionMismatch, "Response function code mismatch"};
    }
    // A byte count or length other than the request's is an answer to some other question,
    // even when its CRC is sound.
    if (reply[2] != 2 * count || reply.size() != 2 * static_cast<std::size_t>(count) + 5) {
        return {Errc::lengthMismatch, "Response data length mismatch"};
    }
    values.clear();
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::size_t at = 3 + 2 * static_cast<std::size_t>(i);
        values.push_back(static_cast<std::uint16_t>((reply[at] << 8) | reply[at + 1]));
    }
    return {};
}

Check checkWriteReply(const ModbusFrame& reply, const ModbusFrame& request)
{
    const std::uint8_t function = request.size() > 1 ? request[1] : 0;
    // An exception reply is address, function | 0x80, code, CRC: five bytes.
    if (reply.size() == 5 && reply[1] == (function | kExceptionFlag)) {
        return {Errc::modbusException, "Modbus exception (code " + std::to_string(reply[2]) + ")", reply[2]};
    }
    if (reply.size() != 8 || request.size() < 8) {
        return {Errc::lengthMismatch, "Response data length mismatch"};
    }
    if (reply[1] != function) {
        return {Errc::functionMismatch, "Response function code mismatch"};
    }
    // 0x06 echoes its whole request; 0x10 echoes start address and quantity. Either way bytes
    // 2-5 of the reply are bytes 2-5 of the request.
    if (!std::equal(reply.begin() + 2, reply.begin() + 6, request.begin() + 2)) {
        return {Errc::echoMismatch, "Response echo mismatch"};
    }
    return {};
}

Check checkAnswer(const ModbusFrame& reply, const ModbusFrame& request, RegisterValues& values)
{
    if (request.size() >= 8 && request[1] == kReadHoldingRegisters) {
        return checkReadReply(reply, (request[4] << 8) | request[5], values);
    }
    return checkWriteReply(reply, request);
}

std::size_t expectedReplyLength(const ModbusFrame& request, std::uint8_t address, std::uint8_t function)
{
    if (request.size() < 8 || address != request[0]) {
        return 0;
    }
    const std::uint8_t asked = request[1];
    if (function == (asked | kExceptionFlag)) {
        return 5;
    }
    if (function != asked) {
        return 0;
    }
    switch (asked) {
    case kReadHoldingRegisters: {
        const std::size_t count = static_cast<std::size_t>((request[4] << 8) | request[5]);
        const std::size_t length = 5 + 2 * count;
        return length <= kMaxFrameSize ? length : 0;
    }
    case kWriteSingleRegister:
    case kWriteMultipleRegisters:
        return 8;
    default:
        return 0;
    }
}

}  // namespace zentravo::rtu

namespace zentravo::mbap {

ModbusFrame fromRtu(const ModbusFrame& rtu, std::uint16_t transactionId)
{
    // Unit id and PDU: everything but the CRC.
    const std::size_t carried = rtu.size() >= 2 ? rtu.size() - 2 : 0;
    ModbusFrame adu;
    adu.reserve(6 + carried);
    adu.push_back(static_cast<std::uint8_t>(transactionId >> 8));
    adu.push_back(static_cast<std::uint8_t>(transactionId & 0xFF));
    adu.push_back(0);
    adu.push_back(0);
    adu.push_back(static_cast<std::uint8_t>(carried >> 8));
    adu.push_back(static_cast<std::uint8_t>(carried & 0xFF));
    adu.insert(adu.end(), rtu.begin(), rtu.begin() + static_cast<std::ptrdiff_t>(carried));
    return adu;
}

Header parseHeader(const std::uint8_t* bytes)
{
    Header header;
    header.transactionId = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    header.protocolId = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    header.length = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    header.unitId = bytes[6];
    return header;
}

ModbusFrame toRtu(const ModbusFrame& adu)
{
    ModbusFrame rtu(adu.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, adu.size())), adu.end());
    rtu::appendCrc(rtu);
    return rtu;
}

}  // namespace zentravo::mbap
