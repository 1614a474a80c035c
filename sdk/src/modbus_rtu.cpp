#include "zentravo/modbus_rtu.h"

#include <algorithm>
#include <array>

namespace zentravo::rtu {

namespace {

// What the CRC's eight shifts (polynomial 0xA001, reflected) do to each byte value, and to each
// byte value followed by k zero bytes (table k), worked out once: a 125-register reply's CRC then
// takes eight lookups for eight bytes at a time instead of a dependent lookup a byte.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr CrcTables kCrcTables = [] {
    CrcTables tables{};
    for (std::size_t value = 0; value < 256; ++value) {
        std::uint16_t crc = static_cast<std::uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x0001) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                      : static_cast<std::uint16_t>(crc >> 1);
        }
        tables[0][value] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::size_t value = 0; value < 256; ++value) {
            const std::uint16_t before = tables[k - 1][value];
            tables[k][value] = static_cast<std::uint16_t>((before >> 8) ^ tables[0][before & 0xFF]);
        }
    }
    return tables;
}();

}  // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t size)
{
    const CrcTables& t = kCrcTables;
    std::uint16_t crc = 0xFFFF;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint8_t* p = data + i;
        const unsigned low = (crc ^ p[0]) & 0xFFu;
        const unsigned high = ((crc >> 8) ^ p[1]) & 0xFFu;
        crc = static_cast<std::uint16_t>(t[7][low] ^ t[6][high] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                         t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; i < size; ++i) {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ t[0][(crc ^ data[i]) & 0xFF]);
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

// The frame's first four bytes, with room for all `size` bytes it will have, CRC included, so
// that building it takes one allocation.
ModbusFrame header(int slaveId, std::uint8_t function, std::uint16_t reg, std::size_t size)
{
    ModbusFrame frame;
    frame.reserve(size);
    frame.push_back(static_cast<std::uint8_t>(slaveId & 0xFF));
    frame.push_back(function);
    appendWord(frame, reg);
    return frame;
}

}  // namespace

ModbusFrame buildReadHoldingRegisters(int slaveId, std::uint16_t first, std::uint16_t count)
{
    ModbusFrame frame = header(slaveId, kReadHoldingRegisters, first, 8);
    appendWord(frame, count);
    appendCrc(frame);
    return frame;
}

ModbusFrame buildWriteSingleRegister(int slaveId, std::uint16_t reg, std::uint16_t value)
{
    ModbusFrame frame = header(slaveId, kWriteSingleRegister, reg, 8);
    appendWord(frame, value);
    appendCrc(frame);
    return frame;
}

ModbusFrame buildWriteMultipleRegisters(int slaveId, std::uint16_t first, const RegisterValues& values)
{
    ModbusFrame frame = header(slaveId, kWriteMultipleRegisters, first, 9 + 2 * values.size());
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
    values.resize(static_cast<std::size_t>(count));
    const std::uint8_t* data = reply.data() + 3;
    for (std::uint16_t& value : values) {
        value = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        data += 2;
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
    const std::size_t from = std::min<std::size_t>(6, adu.size());
    ModbusFrame rtu;
    rtu.reserve(adu.size() - from + 2);
    rtu.assign(adu.begin() + static_cast<std::ptrdiff_t>(from), adu.end());
    rtu::appendCrc(rtu);
    return rtu;
}

}  // namespace zentravo::mbap
