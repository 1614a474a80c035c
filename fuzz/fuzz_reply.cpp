// libFuzzer target: arbitrary bytes as the reply to each of the client's three transactions
// (a read of 1 to 4 registers, a single write, a multiple write), put through the same pure
// checks the client runs. Every input must be either accepted with exactly the values the
// reply carries, or refused with the one detail that the order of the checks calls for; and
// the length that length framing waits for must be the one the reply's first bytes call for.
// The expected outcome is worked out here independently: a table-driven CRC and the rules
// written out step by step, so a fault in the checks shows up as a disagreement.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zentravo/modbus_rtu.h"

namespace {

namespace rtu = zentravo::rtu;

constexpr int kSlave = 1;

// CRC-16/MODBUS by table, a different algorithm from the client's bitwise one.
std::array<std::uint16_t, 256> makeTable()
{
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1;
        }
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

std::uint16_t tableCrc(const std::uint8_t* data, std::size_t size)
{
    static const std::array<std::uint16_t, 256> table = makeTable();
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFFU];
    }
    return static_cast<std::uint16_t>(crc);
}

[[noreturn]] void fail(const char* transaction, const std::string& expected, const std::string& got)
{
    std::fprintf(stderr, "fuzz_reply: %s: expected \"%s\", got \"%s\"\n", transaction, expected.c_str(), got.c_str());
    std::abort();
}

// The detail every reply gets from the common checks, or "" when they pass.
std::string expectedCommon(const ModbusFrame& reply)
{
    const std::size_t n = reply.size();
    if (n == 0) {
        return "Read timeout (no data)";
    }
    if (n < 2) {
        return "Response too short";
    }
    const unsigned received = reply[n - 2] + 256U * reply[n - 1];
    if (received != tableCrc(reply.data(), n - 2)) {
        return "CRC Error";
    }
    if (reply[0] != kSlave) {
        return "Response slave address mismatch";
    }
    return "";
}

void checkRead(const ModbusFrame& reply, const std::string& common, int count)
{
    std::string expected = common;
    if (expected.empty()) {
        const std::size_t exact = static_cast<std::size_t>(2 * count + 5);
        if (reply.size() < exact) {
            expected = "Response data length mismatch";
        } else if (reply[1] != 0x03) {
            expected = "Response function code mismatch";
        } else if (reply.size() > exact || reply[2] != 2 * count) {
            expected = "Response data length mismatch";
        }
    }
    rtu::Check check = rtu::checkReply(reply, kSlave);
    RegisterValues values;
    if (check.ok()) {
        check = rtu::checkReadReply(reply, count, values);
    }
    if (check.detail != expected) {
        fail("read", expected, check.detail);
    }
    if (!check.ok()) {
        return;
    }
    if (values.size() != static_cast<std::size_t>(count)) {
        fail("read", std::to_string(count) + " values", std::to_string(values.size()) + " values");
    }
    for (int i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(3 + 2 * i);
        const unsigned want = reply[at] * 256U + reply[at + 1];
        if (values[static_cast<std::size_t>(i)] != want) {
            fail("read", "value " + std::to_string(want), "value " + std::to_string(values[static_cast<std::size_t>(i)]));
        }
    }
}

// A write's reply is its own exception (5 bytes), or 8 bytes of its function code whose bytes
// 2-5 (register and value, or start and quantity) repeat the request's.
void checkWrite(const char* transaction, const ModbusFrame& request, const ModbusFrame& reply,
                const std::string& common)
{
    std::string expected = common;
    if (expected.empty()) {
        if (reply.size() == 5 && reply[1] == (request[1] | 0x80)) {
            expected = "Modbus exception (code " + std::to_string(reply[2]) + ")";
        } else if (reply.size() != 8) {
            expected = "Response data length mismatch";
        } else if (reply[1] != request[1]) {
            expected = "Response function code mismatch";
        } else {
            for (std::size_t i = 2; i < 6; ++i) {
                if (reply[i] != request[i]) {
                    expected = "Response echo mismatch";
                }
            }
        }
    }
    rtu::Check check = rtu::checkReply(reply, kSlave);
    if (check.ok()) {
        check = rtu::checkWriteReply(reply, request);
    }
    if (check.detail != expected) {
        fail(transaction, expected, check.detail);
    }
}

// With length framing the reply's first two bytes tell how many bytes end it: the normal
// reply's length when address and function match the request, 5 for its exception reply,
// otherwise none (the line's silence ends it).
void checkLength(const char* transaction, const ModbusFrame& request, const ModbusFrame& reply, std::size_t normal)
{
    if (reply.size() < 2) {
        return;
    }
    std::size_t expected = 0;
    if (reply[0] == request[0]) {
        if (reply[1] == (request[1] | 0x80)) {
            expected = 5;
        } else if (reply[1] == request[1]) {
            expected = normal;
        }
    }
    const std::size_t got = rtu::expectedReplyLength(request, reply[0], reply[1]);
    if (got != expected) {
        fail(transaction, "length " + std::to_string(expected), "length " + std::to_string(got));
    }
}

void checkAll(const ModbusFrame& reply)
{
    const std::string common = expectedCommon(reply);
    for (int count = 1; count <= 4; ++count) {
        checkRead(reply, common, count);
        const ModbusFrame request = rtu::buildReadHoldingRegisters(kSlave, 0x0418, static_cast<std::uint16_t>(count));
        checkLength("read", request, reply, static_cast<std::size_t>(5 + 2 * count));
    }
    const ModbusFrame single = rtu::buildWriteSingleRegister(kSlave, 0x0108, 1);
    checkWrite("single write", single, reply, common);
    checkLength("single write", single, reply, 8);
    const ModbusFrame multiple = rtu::buildWriteMultipleRegisters(kSlave, 0x0102, {0, 9000, 50, 25, 60, 60, 1});
    checkWrite("multiple write", multiple, reply, common);
    checkLength("multiple write", multiple, reply, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One read of the port never returns more than this.
    if (size > rtu::kMaxFrameSize) {
        size = rtu::kMaxFrameSize;
    }
    ModbusFrame reply(data, data + size);
    checkAll(reply);
    // Random bytes rarely carry a valid CRC; the same bytes with their CRC made right take
    // every input on to the checks that follow it.
    if (reply.size() >= 2) {
        const std::uint16_t crc = tableCrc(reply.data(), reply.size() - 2);
        reply[reply.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
        reply[reply.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
        checkAll(reply);
    }
    return 0;
}
