#pragma once
/// \file
/// Modbus RTU framing as pure functions of bytes: no port, no lock, no OS, so every function here
/// is safe from any thread and none throws but std::bad_alloc. The client's transactions, the
/// simulated controller and the fuzzer all use these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zentravo/error.h"

/// One RTU request or reply, CRC included.
using ModbusFrame = std::vector<std::uint8_t>;
/// Register values in register order.
using RegisterValues = std::vector<std::uint16_t>;

/// Modbus RTU frames: building requests, checking replies, telling their lengths.
namespace zentravo::rtu {

constexpr std::uint8_t kReadHoldingRegisters = 0x03;    ///< Function: read holding registers.
constexpr std::uint8_t kWriteSingleRegister = 0x06;     ///< Function: write one register.
constexpr std::uint8_t kWriteMultipleRegisters = 0x10;  ///< Function: write several registers.
constexpr std::uint8_t kExceptionFlag = 0x80;           ///< Set in an exception reply's function code.

/// One read of the port takes at most this many bytes, so no reply is longer.
constexpr std::size_t kMaxFrameSize = 256;

/// The most registers one read may ask for: its reply must fit in one 256-byte frame.
constexpr int kMaxReadCount = 125;
/// The most registers one write may carry: its request must fit in one 256-byte frame.
constexpr int kMaxWriteCount = 123;

/// CRC-16/MODBUS of `size` bytes, bit by bit: init 0xFFFF, reflected polynomial 0xA001, no
/// final xor.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size);
/// CRC-16/MODBUS of every byte of `bytes`.
std::uint16_t crc16(const ModbusFrame& bytes);

/// Appends the CRC of everything in the frame so far, low byte first.
void appendCrc(ModbusFrame& frame);

/// A read request (0x03) for `count` registers from `first`, CRC appended. Only the low 8 bits
/// of the slave id are sent; the count is not checked here.
ModbusFrame buildReadHoldingRegisters(int slaveId, std::uint16_t first, std::uint16_t count);
/// A write request for one register (0x06), CRC appended.
ModbusFrame buildWriteSingleRegister(int slaveId, std::uint16_t reg, std::uint16_t value);
/// A write request for several registers (0x10), CRC appended. The count field carries the low
/// 16 bits of values.size(), the byte count the low 8 bits of twice it.
ModbusFrame buildWriteMultipleRegisters(int slaveId, std::uint16_t first, const RegisterValues& values);

/// Result of a reply check: Errc::none when the reply was accepted; otherwise the code and the
/// detail text the client reports, and the slave's exception code when it sent an exception.
struct Check {
    Errc code = Errc::none;          ///< Errc::none, or why the reply was refused.
    std::string detail;              ///< The client's text for it, e.g. "CRC Error".
    std::uint8_t exceptionCode = 0;  ///< The slave's exception code (Errc::modbusException), else 0.
    /// Whether the reply was accepted.
    bool ok() const { return code == Errc::none; }
};

/// Checks every reply gets, in this order: something arrived (Errc::timeout), at least two
/// bytes (responseTooShort), the CRC (crc), and the slave address of the request
/// (slaveMismatch).
Check checkReply(const ModbusFrame& reply, int slaveId);

/// Checks a reply to a read of `count` registers after checkReply accepted it, and on success
/// fills `values` with exactly `count` values. In this order: shorter than 5 + 2 x count is
/// "Response data length mismatch" (so is an exception reply, with Errc::modbusException and its
/// code); a function code other than 0x03 is "Response function code mismatch"; a byte count
/// field other than 2 x count, or any byte beyond the registers, is "Response data length
/// mismatch" again.
Check checkReadReply(const ModbusFrame& reply, int count, RegisterValues& values);

/// Checks the reply to the write `request` after checkReply accepted it: the request's exception
/// reply (five bytes) is "Modbus exception (code N)"; anything but eight bytes is
/// "Response data length mismatch"; another function code "Response function code mismatch";
/// for 0x06 anything but the request's own first six bytes, for 0x10 another start address or
/// quantity, is "Response echo mismatch".
Check checkWriteReply(const ModbusFrame& reply, const ModbusFrame& request);

/// checkReadReply or checkWriteReply, as the function of `request` calls for (the count of a
/// read taken from the request); `values` is filled only by a read.
Check checkAnswer(const ModbusFrame& reply, const ModbusFrame& request, RegisterValues& values);

/// Length of the whole reply to `request`, told from the reply's first two bytes (address and
/// function code): 5 + 2n for a read of n registers, 8 for a write, 5 for an exception reply to
/// this request. 0 when the reply is none of these or would not fit in one frame, so that only
/// the line's silence can end it.
std::size_t expectedReplyLength(const ModbusFrame& request, std::uint8_t address, std::uint8_t function);

}  // namespace zentravo::rtu

/// Modbus TCP: the same PDU behind a 7-byte MBAP header (transaction id, protocol id 0, the length
/// of what follows, unit id) instead of the address before it and the CRC after it.
namespace zentravo::mbap {

/// Bytes of an MBAP header, unit id included.
constexpr std::size_t kHeaderSize = 7;
/// The most a header's length field may say: a unit id and a PDU of at most 253 bytes.
constexpr std::uint16_t kMaxLength = 254;

/// An MBAP header as read.
struct Header {
    std::uint16_t transactionId = 0;  ///< Pairs a reply with its request.
    std::uint16_t protocolId = 0;     ///< 0 for Modbus.
    std::uint16_t length = 0;         ///< Bytes that follow the field: unit id and PDU.
    std::uint8_t unitId = 0;          ///< The slave address.
};

/// The ADU that carries the RTU frame `rtu` (address, PDU, CRC): unit id = the address.
ModbusFrame fromRtu(const ModbusFrame& rtu, std::uint16_t transactionId);
/// Reads the header at the front of `bytes` (at least kHeaderSize of them).
Header parseHeader(const std::uint8_t* bytes);
/// The RTU frame of the ADU `adu`: unit id, PDU, and a CRC made for it, so that the RTU reply
/// checks apply to it unchanged.
ModbusFrame toRtu(const ModbusFrame& adu);

}  // namespace zentravo::mbap
