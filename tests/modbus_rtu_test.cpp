// Frames, CRC and reply checks as pure functions of bytes: no port, no OS calls, so this suite
// builds and runs on every platform the library supports.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zentravo/modbus_rtu.h"

namespace rtu = zentravo::rtu;

namespace {

// Takes the body by value, so a case can pass a braced list and get back the same bytes with two
// CRC bytes behind them. Cases use it to get past the CRC check and reach the checks that come
// after it.
ModbusFrame withCrc(ModbusFrame body)
{
    rtu::appendCrc(body);
    return body;
}

// The checks in the order a read transaction applies them.
std::string readDetail(const ModbusFrame& reply, int slaveId, int count, RegisterValues& values)
{
    // Silence, a reply under two bytes, a bad CRC and a foreign slave address are settled here,
    // before anything looks at the function code or the data. The early return keeps the first
    // failure's text from being replaced by a later one.
    const rtu::Check check = rtu::checkReply(reply, slaveId);
    if (!check.ok()) {
        return check.detail;
    }
    // An accepted reply gives an empty detail, which is how the tables below spell success. Only
    // this call receives `values`, so a reply refused by the first check leaves the caller's
    // vector as it was.
    return rtu::checkReadReply(reply, count, values).detail;
}

// The checks in the order a write transaction applies them.
std::string writeDetail(const ModbusFrame& reply, const ModbusFrame& request, int slaveId)
{
    const rtu::Check check = rtu::checkReply(reply, slaveId);
    if (!check.ok()) {
        return check.detail;
    }
    // Unlike a read, a write needs its request here, because acceptance depends on the reply
    // repeating fields of the frame that was sent.
    return rtu::checkWriteReply(reply, request).detail;
}

}  // namespace

TEST(Crc, StandardCheckValue)
{
    const std::string digits = "123456789";
    // Built from the iterators, so the nine ASCII digits go in without a terminating zero, which
    // would change the CRC.
    const ModbusFrame bytes(digits.begin(), digits.end());
    // 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits, so it ties the
    // function to the standard and not just to itself.
    EXPECT_EQ(rtu::crc16(bytes), 0x4B37);
    // With no bytes to fold in, the start value 0xFFFF must come back unchanged.
    EXPECT_EQ(rtu::crc16(ModbusFrame{}), 0xFFFF);
}

// The CRC taken a block of bytes at a time agrees with its definition, one bit at a time, at
// every length and offset a frame can have: whole blocks, a block and a tail, a tail alone.
TEST(Crc, EveryLengthAgreesWithTheBitwiseDefinition)
{
    // The reference works low bit first with the reflected polynomial 0xA001. A first byte of 0x00
    // leaves 0xFFFF, whose low bit is set, so one step gives 0x7FFF ^ 0xA001 = 0xDFFE; that is
    // even, so the next step only shifts, to 0x6FFF.
    const auto bitwise = [](const std::uint8_t* data, std::size_t size) {
        std::uint16_t crc = 0xFFFF;
        for (std::size_t i = 0; i < size; ++i) {
            crc ^= data[i];
            for (int bit = 0; bit < 8; ++bit) {
                // The low bit has to be tested before the shift drops it. The shift promotes to
                // int, hence the casts back to 16 bits.
                crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
            }
        }
        return crc;
    };
    // 260 bytes is slightly more than the 256 a Modbus RTU frame may occupy, so every legal length
    // is covered.
    ModbusFrame bytes(260);
    // A fixed seed gives the same bytes on each run, so a reported start and size can be
    // reproduced. The unsigned arithmetic wraps modulo 2^32 by definition.
    std::uint32_t seed = 12345;
    for (std::uint8_t& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of a generator with a power-of-two modulus
        // repeat after very few steps.
        byte = static_cast<std::uint8_t>(seed >> 16);
    }
    // Starting at 0, 1 and 2 moves the data against any block alignment. Size 0 is included, and
    // the bound shrinks with the start: from byte 2 the longest run is 258 bytes.
    for (std::size_t start = 0; start < 3; ++start) {
        for (std::size_t size = 0; start + size <= bytes.size(); ++size) {
            // ASSERT ends the test at the first disagreement; carrying on could print hundreds of
            // failures with one cause.
            ASSERT_EQ(rtu::crc16(bytes.data() + start, size), bitwise(bytes.data() + start, size))
                << "from byte " << start << ", " << size << " bytes";
        }
    }
}

// Register fields travel high byte first but the CRC travels low byte first, so the two orders
// must not be unified in the builder.
TEST(Crc, AppendedLowByteFirst)
{
    // CRC of 01 03 04 00 00 23 28 is 0x1DE3.
    EXPECT_EQ(withCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28}),
              (ModbusFrame{0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D}));
}

// The frame is built while the list of cases is generated, so the test body only compares two byte
// vectors. `name` becomes part of the test's name and must therefore be unique and alphanumeric.
struct WorkedFrame {
    const char* name;
    ModbusFrame built;
    ModbusFrame expected;
};

class WorkedRequest : public ::testing::TestWithParam<WorkedFrame> {};

TEST_P(WorkedRequest, ByteForByte)
{
    EXPECT_EQ(GetParam().built, GetParam().expected);
}

// Each request starts with slave, function and register address. ReadPosition then carries the
// count 0x0002 and the CRC 0x3C45, sent as 45 3C. In WriteMotionBlock seven registers give the
// byte count 0x0E = 14, so the frame is 7 + 14 + 2 = 23 bytes long.
INSTANTIATE_TEST_SUITE_P(
    Frames, WorkedRequest,
    ::testing::Values(
        WorkedFrame{"ReadPosition", rtu::buildReadHoldingRegisters(1, 0x0418, 2),
                    {0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C}},
        WorkedFrame{"ReadSpeed", rtu::buildReadHoldingRegisters(1, 0x041A, 1),
                    {0x01, 0x03, 0x04, 0x1A, 0x00, 0x01, 0xA4, 0xFD}},
        WorkedFrame{"ReadCurrent", rtu::buildReadHoldingRegisters(1, 0x041B, 1),
                    {0x01, 0x03, 0x04, 0x1B, 0x00, 0x01, 0xF5, 0x3D}},
        WorkedFrame{"WriteTrigger", rtu::buildWriteSingleRegister(1, 0x0108, 1),
                    {0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0xC8, 0x34}},
        WorkedFrame{"WriteMotionBlock",
                    rtu::buildWriteMultipleRegisters(1, 0x0102, {0x0000, 0x2328, 0x0032, 0x0019, 0x003C, 0x003C, 0x0001}),
                    {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0x00, 0x32,
                     0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x09, 0x59}},
        // Only the low 8 bits of the slave id go on the wire.
        WorkedFrame{"SlaveIdLowByte", rtu::buildReadHoldingRegisters(0x101, 0x0418, 2),
                    {0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C}}),
    [](const ::testing::TestParamInfo<WorkedFrame>& param) { return std::string(param.param.name); });

// The tables below reuse these four frames as literals with their CRC written out. Pinning them
// here separates a wrong CRC from a wrong reply check when a case fails.
TEST(WorkedReply, ExampleRepliesCarryTheirCrc)
{
    EXPECT_EQ(withCrc({0x01, 0x03, 0x02, 0x00, 0x32}), (ModbusFrame{0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91}));
    EXPECT_EQ(withCrc({0x01, 0x03, 0x02, 0xFF, 0xF6}), (ModbusFrame{0x01, 0x03, 0x02, 0xFF, 0xF6, 0x79, 0xF2}));
    EXPECT_EQ(withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07}), (ModbusFrame{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x21, 0xF7}));
    EXPECT_EQ(withCrc({0x01, 0x83, 0x02}), (ModbusFrame{0x01, 0x83, 0x02, 0xC0, 0xF1}));
}

TEST(WriteMultiple, CountAndByteCountAreTruncatedFields)
{
    // 128 values: the count field says 0x0080, the one-byte byte count wraps to 0. The client
    // refuses such a write before building it; the builder itself only lays out fields.
    const ModbusFrame frame = rtu::buildWriteMultipleRegisters(1, 0x0000, RegisterValues(128, 0xABCD));
    // Nine fixed bytes: slave, function, two of address, two of count, the byte count and two of
    // CRC. The 128 registers add 256. ASSERT, because the lines below index into the frame.
    ASSERT_EQ(frame.size(), 9u + 256u);
    EXPECT_EQ(frame[4], 0x00);
    EXPECT_EQ(frame[5], 0x80);
    EXPECT_EQ(frame[6], 0x00);
    EXPECT_EQ(frame[7], 0xAB);
    EXPECT_EQ(frame[8], 0xCD);
    // The CRC covers everything but its own two bytes, which are put back together low byte first.
    // It must hold even though the byte count has wrapped.
    EXPECT_EQ(rtu::crc16(frame.data(), frame.size() - 2),
              static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8)));
}

TEST(WriteMultiple, MostRegistersFitOneFrame)
{
    // The expectations below pin `kMaxWriteCount` to 123: 246 data bytes and a 255-byte frame. One
    // register more would need 9 + 248 = 257 bytes, over the 256-byte limit of an RTU frame.
    const ModbusFrame frame = rtu::buildWriteMultipleRegisters(1, 0x0000, RegisterValues(rtu::kMaxWriteCount, 0xABCD));
    ASSERT_EQ(frame.size(), 9u + 246u);
    EXPECT_EQ(frame[4], 0x00);
    EXPECT_EQ(frame[5], 123);
    EXPECT_EQ(frame[6], 246);
    EXPECT_EQ(frame[7], 0xAB);
    EXPECT_EQ(frame[8], 0xCD);
    EXPECT_EQ(rtu::crc16(frame.data(), frame.size() - 2),
              static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8)));
}

// One reply and the question it is judged against. `slaveId` is an int because ids above 255 are
// valid input here: 0x101 must accept a reply from 0x01.
struct ReadCase {
    const char* name;
    ModbusFrame reply;
    int slaveId;
    int count;
    std::string detail;      // empty: accepted
    RegisterValues values;   // when accepted
};

class ReadReply : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadReply, Check)
{
    const ReadCase& c = GetParam();
    RegisterValues values;
    // Must run before `values` is compared, since this call is what fills it.
    EXPECT_EQ(readDetail(c.reply, c.slaveId, c.count, values), c.detail);
    // What a refused reply leaves in the vector is deliberately not asserted, so those cases carry
    // an empty `values`.
    if (c.detail.empty()) {
        EXPECT_EQ(values, c.values);
    }
}

// The texts fix the order of the read checks. A read of n registers expects 5 + 2n bytes: a
// shorter reply is a length mismatch whatever its function, then the function code is compared,
// then the byte count and exact length. So a 5-byte exception fails on length when n = 1, where 7
// are due, but on function when n = 0. The 8-byte write echo is long enough for n = 1 and fails on
// function too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadReply,
    ::testing::Values(
        ReadCase{"Silence", {}, 1, 2, "Read timeout (no data)", {}},
        ReadCase{"OneByte", {0x01}, 1, 2, "Response too short", {}},
        ReadCase{"TwoBytesBadCrc", {0x00, 0x00}, 1, 1, "CRC Error", {}},
        ReadCase{"LastByteFlipped", {0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1C}, 1, 2, "CRC Error", {}},
        // A CRC sent high byte first is wrong.
        ReadCase{"CrcBytesSwapped", {0x01, 0x03, 0x02, 0x00, 0x32, 0x91, 0x39}, 1, 1, "CRC Error", {}},
        ReadCase{"DataByteChanged", {0x01, 0x03, 0x02, 0x00, 0x33, 0x39, 0x91}, 1, 1, "CRC Error", {}},
        // The CRC check comes before the address check.
        ReadCase{"OtherSlaveBadCrc", {0x02, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91}, 1, 1, "CRC Error", {}},
        ReadCase{"OtherSlave", withCrc({0x02, 0x03, 0x02, 0x00, 0x32}), 1, 1, "Response slave address mismatch", {}},
        // Another station's frame is rejected even when it is too short for the read.
        ReadCase{"OtherSlaveShort", withCrc({0x02, 0x03}), 1, 1, "Response slave address mismatch", {}},
        ReadCase{"ExceptionToRead", {0x01, 0x83, 0x02, 0xC0, 0xF1}, 1, 1, "Response data length mismatch", {}},
        ReadCase{"OneRegisterForTwo", {0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91}, 1, 2,
                 "Response data length mismatch", {}},
        ReadCase{"ShortAndWrongFunction", withCrc({0x01, 0x04, 0x02, 0x00}), 1, 1, "Response data length mismatch", {}},
        ReadCase{"WrongFunction", withCrc({0x01, 0x04, 0x02, 0x00, 0x32}), 1, 1, "Response function code mismatch", {}},
        ReadCase{"ExceptionForNoRegisters", {0x01, 0x83, 0x02, 0xC0, 0xF1}, 1, 0, "Response function code mismatch", {}},
        ReadCase{"Position", {0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D}, 1, 2, "", {0x0000, 0x2328}},
        ReadCase{"Speed", {0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91}, 1, 1, "", {0x0032}},
        ReadCase{"Current", {0x01, 0x03, 0x02, 0xFF, 0xF6, 0x79, 0xF2}, 1, 1, "", {0xFFF6}},
        // Right function and a sound CRC, one byte short of the registers asked for.
        ReadCase{"OneByteShort", withCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x23}), 1, 2, "Response data length mismatch", {}},
        // A byte count or a length that is not the request's belongs to another question.
        ReadCase{"ByteCountZero", withCrc({0x01, 0x03, 0x00, 0x12, 0x34}), 1, 1, "Response data length mismatch", {}},
        ReadCase{"ByteCountSixteen", withCrc({0x01, 0x03, 0x10, 0x12, 0x34}), 1, 1, "Response data length mismatch", {}},
        ReadCase{"ByteCountFF", withCrc({0x01, 0x03, 0xFF, 0x12, 0x34}), 1, 1, "Response data length mismatch", {}},
        ReadCase{"ByteCountOfTwoInOne", withCrc({0x01, 0x03, 0x04, 0x12, 0x34}), 1, 1, "Response data length mismatch", {}},
        // The late answer to a position read, taken by a read of one register.
        ReadCase{"TwoRegistersForOne", {0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D}, 1, 1,
                 "Response data length mismatch", {}},
        ReadCase{"ExtraRegisterWithItsCount", withCrc({0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78}), 1, 1,
                 "Response data length mismatch", {}},
        ReadCase{"TrailingZeroBytes", withCrc({0x01, 0x03, 0x02, 0x12, 0x34, 0x00, 0x00}), 1, 1,
                 "Response data length mismatch", {}},
        ReadCase{"WriteEchoForOneRegister", {0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0xC8, 0x34}, 1, 1,
                 "Response function code mismatch", {}},
        ReadCase{"MostRegisters", withCrc([] {
                     // 250 is the byte count of 125 registers, the most one Modbus read may ask
                     // for, and it still fits the one-byte field.
                     ModbusFrame body{0x01, 0x03, 250};
                     // Fills the data with zeros behind the three header bytes, giving 253 bytes
                     // before the CRC and 255 with it.
                     body.resize(3 + 250, 0x00);
                     return body;
                 }()),
                 1, 125, "", RegisterValues(125, 0)},
        ReadCase{"SlaveIdLowByte", withCrc({0x01, 0x03, 0x02, 0xAB, 0xCD}), 0x101, 1, "", {0xABCD}},
        ReadCase{"OtherSlaveAddress", withCrc({0x11, 0x03, 0x02, 0x80, 0x00}), 0x11, 1, "", {0x8000}}),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

TEST(ReadReplyValues, ReplacesWhatTheVectorHeld)
{
    // Three old values make either mistake visible: appending would leave 7, 7, 7, 5 and
    // overwriting in place would leave 5, 7, 7.
    RegisterValues values{7, 7, 7};
    ASSERT_TRUE(rtu::checkReadReply(withCrc({0x01, 0x03, 0x02, 0x00, 0x05}), 1, values).ok());
    EXPECT_EQ(values, RegisterValues{5});
}

// The request is part of the case because the same reply can be right for one write and wrong for
// another: the multiple-register echo is accepted for `kMotion` and refused for `kTrigger`.
struct WriteCase {
    const char* name;
    ModbusFrame request;
    ModbusFrame reply;
    std::string detail;  // empty: accepted
};

class WriteReply : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteReply, Check)
{
    // The slave id is fixed at 1 because both shared requests are built for slave 1.
    EXPECT_EQ(writeDetail(GetParam().reply, GetParam().request, 1), GetParam().detail);
}

// A good answer to this write repeats only its first six bytes, 01 10 01 02 00 07, under a CRC of
// its own. The register values do not come back, so only the start and the quantity can be
// compared.
const ModbusFrame kMotion =
    rtu::buildWriteMultipleRegisters(1, 0x0102, {0x0000, 0x2328, 0x0032, 0x0019, 0x003C, 0x003C, 0x0001});
// A single-register write is answered by the whole request frame, so here a differing value is
// caught as well as a differing register.
const ModbusFrame kTrigger = rtu::buildWriteSingleRegister(1, 0x0108, 1);

// An exception is recognised only as a 5-byte reply whose function is the request's plus 0x80:
// 0x90 for 0x10, 0x86 for 0x06. Anything else must be 8 bytes, then match the function, then the
// echoed fields. That is why 0x83 in answer to 0x10 is a length mismatch, while an 8-byte frame
// with function 0x03 is a function mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteReply,
    ::testing::Values(
        WriteCase{"Silence", kMotion, {}, "Read timeout (no data)"},
        WriteCase{"OneByte", kMotion, {0x01}, "Response too short"},
        WriteCase{"BadCrc", kMotion, {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x21, 0xF8}, "CRC Error"},
        WriteCase{"MultipleEcho", kMotion, {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x21, 0xF7}, ""},
        WriteCase{"SingleEcho", kTrigger, {0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0xC8, 0x34}, ""},
        WriteCase{"ExceptionToMultiple", kMotion, withCrc({0x01, 0x90, 0x02}), "Modbus exception (code 2)"},
        WriteCase{"ExceptionToSingle", kTrigger, withCrc({0x01, 0x86, 0x0B}), "Modbus exception (code 11)"},
        WriteCase{"ExceptionCodeInDecimal", kMotion, withCrc({0x01, 0x90, 0xFF}), "Modbus exception (code 255)"},
        WriteCase{"OtherSlave", kMotion, withCrc({0x02, 0x10, 0x01, 0x02, 0x00, 0x07}), "Response slave address mismatch"},
        WriteCase{"OtherSlaveException", kMotion, withCrc({0x02, 0x90, 0x02}), "Response slave address mismatch"},
        // Frames with a sound CRC from this slave that do not answer the write asked.
        WriteCase{"AddressAndCrcOnly", kMotion, withCrc({0x01}), "Response data length mismatch"},
        WriteCase{"FourByteException", kMotion, withCrc({0x01, 0x90}), "Response data length mismatch"},
        WriteCase{"ExceptionToAnotherFunction", kMotion, withCrc({0x01, 0x83, 0x02}), "Response data length mismatch"},
        WriteCase{"ReadReplyToMultiple", kMotion, {0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91},
                  "Response data length mismatch"},
        WriteCase{"ReadShapedEightBytes", kMotion, withCrc({0x01, 0x03, 0x03, 0x00, 0x32, 0x00}),
                  "Response function code mismatch"},
        WriteCase{"SingleEchoToMultiple", kMotion, {0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0xC8, 0x34},
                  "Response function code mismatch"},
        WriteCase{"MultipleEchoToSingle", kTrigger, {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x21, 0xF7},
                  "Response function code mismatch"},
        WriteCase{"MultipleEchoOfOtherStart", kMotion, withCrc({0x01, 0x10, 0x01, 0x03, 0x00, 0x07}),
                  "Response echo mismatch"},
        WriteCase{"MultipleEchoOfOtherQuantity", kMotion, withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x02}),
                  "Response echo mismatch"},
        WriteCase{"SingleEchoOfOtherRegister", kTrigger, withCrc({0x01, 0x06, 0x01, 0x04, 0x00, 0x01}),
                  "Response echo mismatch"},
        WriteCase{"SingleEchoOfOtherValue", kTrigger, withCrc({0x01, 0x06, 0x01, 0x08, 0x00, 0x00}),
                  "Response echo mismatch"}),
    [](const ::testing::TestParamInfo<WriteCase>& param) { return std::string(param.param.name); });

// The code a caller switches on, and the exception code, for each kind of refused reply.
struct CodeCase {
    // Appended to the test's name by the generator below, so it has to be unique within this
    // table.
    const char* name;
    ModbusFrame request;
    ModbusFrame reply;
    zentravo::Errc code;
    // Stays 0 unless `code` is `modbusException`; a stale or invented number here would mislead a
    // caller that reports it.
    std::uint8_t exceptionCode;
};

class ReplyCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ReplyCode, CodeAndExceptionCode)
{
    const CodeCase& c = GetParam();
    RegisterValues values;
    // The slave id is 1 throughout, matching the shared requests.
    rtu::Check check = rtu::checkReply(c.reply, 1);
    if (check.ok()) {
        // Runs only after the frame checks pass, otherwise its result would replace the first
        // failure. One call serves reads and writes: no count is passed, so what to expect has to
        // come from the request frame itself.
        check = rtu::checkAnswer(c.reply, c.request, values);
    }
    // On failure the symbolic name is printed beside the mismatch, which is easier to read than
    // the enum's value.
    EXPECT_EQ(check.code, c.code) << zentravo::name(check.code);
    EXPECT_EQ(check.exceptionCode, c.exceptionCode);
    // `readDetail` and `writeDetail` treat an empty text as acceptance, so a refusal without text,
    // or a success with one, would break them unnoticed.
    EXPECT_EQ(check.ok(), check.detail.empty());
}

// Two registers make the expected reply 9 bytes long, so the 7-byte reply in ReadShort and the
// 5-byte exception are both too short for it.
const ModbusFrame kReadTwo = rtu::buildReadHoldingRegisters(1, 0x0418, 2);

// Text and code are independent. The reply 01 83 02 reads as a length mismatch in the read table
// above, yet here it must yield `modbusException` with code 2; a genuinely short reply such as
// ReadShort yields `lengthMismatch` with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyCode,
    ::testing::Values(
        CodeCase{"Accepted", kReadTwo, {0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D}, zentravo::Errc::none, 0},
        CodeCase{"Silence", kReadTwo, {}, zentravo::Errc::timeout, 0},
        CodeCase{"OneByte", kReadTwo, {0x01}, zentravo::Errc::responseTooShort, 0},
        CodeCase{"Crc", kReadTwo, {0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1C}, zentravo::Errc::crc, 0},
        CodeCase{"OtherSlave", kReadTwo, withCrc({0x02, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28}),
                 zentravo::Errc::slaveMismatch, 0},
        // An exception reply to a read keeps its length text but says what the slave sent.
        CodeCase{"ReadException", kReadTwo, {0x01, 0x83, 0x02, 0xC0, 0xF1}, zentravo::Errc::modbusException, 2},
        CodeCase{"ReadShort", kReadTwo, withCrc({0x01, 0x03, 0x02, 0x23, 0x28}), zentravo::Errc::lengthMismatch, 0},
        CodeCase{"ReadFunction", kReadTwo, withCrc({0x01, 0x04, 0x04, 0x00, 0x00, 0x23, 0x28}),
                 zentravo::Errc::functionMismatch, 0},
        CodeCase{"WriteException", kMotion, withCrc({0x01, 0x90, 0x04}), zentravo::Errc::modbusException, 4},
        CodeCase{"WriteEcho", kTrigger, withCrc({0x01, 0x06, 0x01, 0x08, 0x00, 0x00}), zentravo::Errc::echoMismatch, 0},
        CodeCase{"WriteAccepted", kTrigger, {0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0xC8, 0x34}, zentravo::Errc::none, 0}),
    [](const ::testing::TestParamInfo<CodeCase>& param) { return std::string(param.param.name); });

TEST(Error, WhatKeepsTheClientPrefix)
{
    // The code and the text disagree on purpose: each accessor must return what was passed in and
    // not derive one from the other.
    const zentravo::Error error(zentravo::Errc::modbusException, "Response data length mismatch", 2);
    EXPECT_STREQ(error.what(), "Zentravo_p_rtu_Servo Error: Response data length mismatch");
    EXPECT_EQ(error.detail(), "Response data length mismatch");
    EXPECT_EQ(error.code(), zentravo::Errc::modbusException);
    EXPECT_EQ(error.exceptionCode(), 2);
    EXPECT_STREQ(zentravo::name(zentravo::Errc::timeout), "timeout");
}

// What the tool, the bridge and the Python binding show of an error: an exception reply's code
// and its standard meaning after the library's text, which what() keeps as it is.
TEST(Error, DescribeNamesTheExceptionCodeAndItsMeaning)
{
    using zentravo::Errc;
    // The inner braces copy-initialize the error, so this table compiles only while that
    // constructor is not explicit. The last two rows leave out the exception code, which exercises
    // its default.
    const struct {
        zentravo::Error error;
        const char* shown;
    } cases[] = {
        {{Errc::modbusException, "Response data length mismatch", 1},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 1: illegal function)"},
        {{Errc::modbusException, "Response data length mismatch", 2},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 2: illegal data address)"},
        {{Errc::modbusException, "Response data length mismatch", 3},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 3: illegal data value)"},
        {{Errc::modbusException, "Modbus exception (code 4)", 4},
         "Zentravo_p_rtu_Servo Error: Modbus exception (code 4) (Modbus exception 4: server device failure)"},
        {{Errc::modbusException, "Response data length mismatch", 5},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 5: acknowledge)"},
        {{Errc::modbusException, "Response data length mismatch", 6},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 6: server device busy)"},
        {{Errc::modbusException, "Response data length mismatch", 8},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 8: memory parity error)"},
        {{Errc::modbusException, "Response data length mismatch", 10},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 10: gateway path unavailable)"},
        {{Errc::modbusException, "Response data length mismatch", 11},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 11: gateway target failed to "
         "respond)"},
        // Codes with no standard meaning: the code alone.
        {{Errc::modbusException, "Response data length mismatch", 7},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch (Modbus exception 7)"},
        {{Errc::modbusException, "Modbus exception (code 255)", 255},
         "Zentravo_p_rtu_Servo Error: Modbus exception (code 255) (Modbus exception 255)"},
        // Not an exception reply: what() alone, even for a length mismatch.
        {{Errc::lengthMismatch, "Response data length mismatch"},
         "Zentravo_p_rtu_Servo Error: Response data length mismatch"},
        {{Errc::timeout, "Read timeout (no data)"}, "Zentravo_p_rtu_Servo Error: Read timeout (no data)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zentravo::describe(c.error), c.shown);
        // Checked on the same object right after `describe`, so the suffix is shown to exist only
        // in the returned string and not in `what()`.
        EXPECT_STREQ(c.error.what(), ("Zentravo_p_rtu_Servo Error: " + c.error.detail()).c_str());
    }
    // Values on both sides of the named ones, plus the ends of the byte range. The result must be
    // an empty string and not null, which EXPECT_STREQ tells apart. The loop uses int so that a
    // failure prints a number and not a character.
    for (const int code : {0, 9, 12, 128, 255}) {
        EXPECT_STREQ(zentravo::exceptionName(static_cast<std::uint8_t>(code)), "") << code;
    }
}
