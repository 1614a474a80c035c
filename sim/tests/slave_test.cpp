/*
 * Tests the simulated slave by handing it whole Modbus RTU requests and checking the reply bytes,
 * the outcome and the simulated motion. Time is passed in as an argument, so a test moves the
 * motion forward by asking at a later instant and does not sleep. A slave keeps its loaded
 * registers and its motion from one request to the next, so the order of calls within a test
 * matters. The later tests cover the layer that cuts a byte stream into such requests, by length
 * where the function code gives one and by silence on the line otherwise.
 */
#include <gtest/gtest.h>

#include "zentravo/modbus_rtu.h"
#include "zentravo/rtu_framing.h"
#include "zentravo/sim/frame_assembler.h"
#include "zentravo/sim/slave.h"

namespace rtu = zentravo::rtu;
using namespace zentravo::sim;
using namespace zentravo::registers;
using std::chrono::milliseconds;

namespace {

// A fixed instant that the other times are offsets from, so results do not depend on the speed of
// the machine.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// Takes its argument by value, so a braced list can be passed and the CRC goes onto the copy.
ModbusFrame withCrc(ModbusFrame body)
{
    rtu::appendCrc(body);
    return body;
}

// Reads registers through a real request to the slave's own address, so it needs a slave that
// replies normally. The checks are EXPECT because ASSERT cannot be used in a function that returns
// a value.
RegisterValues readBack(Slave& slave, std::uint16_t first, std::uint16_t count, Clock::time_point now)
{
    const Slave::Result result = slave.handle(rtu::buildReadHoldingRegisters(slave.address(), first, count), now);
    EXPECT_EQ(result.outcome, Slave::Outcome::replied);
    RegisterValues values;
    EXPECT_TRUE(rtu::checkReply(result.reply, slave.address()).ok()) << hex(result.reply);
    EXPECT_TRUE(rtu::checkReadReply(result.reply, count, values).ok()) << hex(result.reply);
    // The third reply byte counts data bytes, two per register: 7 registers give 14.
    EXPECT_EQ(result.reply[2], 2 * count);
    return values;
}

std::int32_t position(Slave& slave, Clock::time_point now)
{
    const RegisterValues words = readBack(slave, kReportBlock, 2, now);
    // High word first. Widening to unsigned before the shift keeps a set top bit out of signed
    // arithmetic: 0xFFFF and 0xFF9C join to 0xFFFFFF9C, which is -100.
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(words[0]) << 16) | words[1]);
}

}  // namespace

TEST(Slave, WorkedExchanges)
{
    Slave slave(1, SlaveSettings{});
    // Slave 1, function 0x10, 7 registers from 0x0102, 14 data bytes: target 0x00002328 = 9000,
    // then 50, 25, 60, 60, trigger 1, and the CRC. The bytes are spelled out so that the check
    // does not lean on the frame builders.
    const ModbusFrame motion{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0x00, 0x32,
                             0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x09, 0x59};
    EXPECT_EQ(slave.handle(motion, t0).reply, (ModbusFrame{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x21, 0xF7}));
    // At rest at 9000 after the motion.
    EXPECT_EQ(slave.handle({0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C}, t0 + milliseconds(5000)).reply,
              (ModbusFrame{0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D}));
    const ModbusFrame trigger{0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0xC8, 0x34};
    EXPECT_EQ(slave.handle(trigger, t0).reply, trigger);  // a single write is echoed
}

TEST(Slave, ExceptionsAsARealDeviceGivesThem)
{
    struct Case {
        const char* what;
        ModbusFrame request;
        std::uint8_t code;
    };
    // The motion block ends at 0x0108 and the reported values at 0x041B, so two registers from
    // either address run one past the end. From 0xFFFF, a second register would wrap to 0 in 16
    // bits and must still be refused. 126 registers from 0x0418 also leave the map, yet the
    // expected code is kIllegalDataValue: the quantity is judged before the range.
    const Case cases[] = {
        {"read input registers", withCrc({0x01, 0x04, 0x04, 0x18, 0x00, 0x01}), kIllegalFunction},
        {"read coils", withCrc({0x01, 0x01, 0x00, 0x00, 0x00, 0x01}), kIllegalFunction},
        {"report slave id", withCrc({0x01, 0x11}), kIllegalFunction},
        {"read below the map", withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), kIllegalDataAddress},
        {"read past the motion block", withCrc({0x01, 0x03, 0x01, 0x08, 0x00, 0x02}), kIllegalDataAddress},
        {"read past the reported values", withCrc({0x01, 0x03, 0x04, 0x1B, 0x00, 0x02}), kIllegalDataAddress},
        {"read from just before the block", withCrc({0x01, 0x03, 0x01, 0x01, 0x00, 0x02}), kIllegalDataAddress},
        {"read at the top of the address space", withCrc({0x01, 0x03, 0xFF, 0xFF, 0x00, 0x02}), kIllegalDataAddress},
        {"write a reported value", withCrc({0x01, 0x06, 0x04, 0x18, 0x00, 0x01}), kIllegalDataAddress},
        {"write below the block", withCrc({0x01, 0x06, 0x01, 0x01, 0x00, 0x01}), kIllegalDataAddress},
        {"write beyond the block", withCrc({0x01, 0x10, 0x01, 0x07, 0x00, 0x03, 0x06, 0, 0, 0, 0, 0, 0}),
         kIllegalDataAddress},
        {"read zero registers", withCrc({0x01, 0x03, 0x04, 0x18, 0x00, 0x00}), kIllegalDataValue},
        {"read 126 registers", withCrc({0x01, 0x03, 0x04, 0x18, 0x00, 0x7E}), kIllegalDataValue},
        {"write zero registers", withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x00, 0x00}), kIllegalDataValue},
        {"byte count not twice the quantity", withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x02, 0x02, 0x00, 0x01}),
         kIllegalDataValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new slave for each case, so that no case sees registers or motion left by another.
        Slave slave(1, SlaveSettings{});
        const Slave::Result result = slave.handle(c.request, t0);
        ASSERT_EQ(result.outcome, Slave::Outcome::replied);
        // An exception reply carries the request's function with its top bit set: 0x03 becomes
        // 0x83, 0x10 becomes 0x90.
        EXPECT_EQ(result.reply, withCrc({0x01, static_cast<std::uint8_t>(c.request[1] | 0x80), c.code}));
        EXPECT_EQ(result.exception, c.code);
    }
}

TEST(Slave, BadCrcOrOtherAddressGetsNoReply)
{
    Slave slave(1, SlaveSettings{});
    ModbusFrame spoiled = rtu::buildReadHoldingRegisters(1, kReportBlock, 2);
    // One flipped bit in the last byte spoils the CRC and leaves the address and function valid,
    // so only the CRC can be the cause.
    spoiled.back() ^= 0x01;
    EXPECT_EQ(slave.handle(spoiled, t0).outcome, Slave::Outcome::badCrc);
    EXPECT_TRUE(slave.handle(spoiled, t0).reply.empty());
    // Two bytes cannot hold an address, a function and a CRC; such a stub is reported as a bad CRC
    // too.
    EXPECT_EQ(slave.handle({0x01, 0x03}, t0).outcome, Slave::Outcome::badCrc);
    const Slave::Result other = slave.handle(rtu::buildReadHoldingRegisters(2, kReportBlock, 2), t0);
    EXPECT_EQ(other.outcome, Slave::Outcome::otherSlave);
    EXPECT_TRUE(other.reply.empty());
    // A write for another slave is not executed either.
    slave.handle(rtu::buildWriteMultipleRegisters(2, kMotionBlock, {0, 9000, 50, 25, 60, 60, 1}), t0);
    // Had the write been executed, the motion would have ended at 9000 after 1.8 s, so 0 at 5 s
    // shows that it was not.
    EXPECT_EQ(position(slave, t0 + milliseconds(5000)), 0);
}

TEST(Slave, AnswersAtItsOwnAddressOnly)
{
    Slave slave(17, SlaveSettings{});
    EXPECT_EQ(slave.handle(rtu::buildReadHoldingRegisters(1, kReportBlock, 2), t0).outcome,
              Slave::Outcome::otherSlave);
    const Slave::Result result = slave.handle(rtu::buildReadHoldingRegisters(17, kReportBlock, 2), t0);
    EXPECT_TRUE(rtu::checkReply(result.reply, 17).ok());
}

TEST(Slave, BroadcastWritesAreExecutedAndNotAnswered)
{
    Slave slave(9, SlaveSettings{});
    const Slave::Result motion =
        slave.handle(rtu::buildWriteMultipleRegisters(kBroadcastAddress, kMotionBlock, {0, 9000, 50, 25, 60, 60, 1}), t0);
    EXPECT_EQ(motion.outcome, Slave::Outcome::broadcast);
    EXPECT_TRUE(motion.reply.empty());
    // Broadcasts give no reply to check, so their effect is read back with an ordinary request:
    // the third word of the block is the 50 just sent.
    EXPECT_EQ(readBack(slave, kMotionBlock + 2, 1, t0), (RegisterValues{50}));
    EXPECT_EQ(slave.actuator().state(t0 + milliseconds(1000)).position, 5000);

    const Slave::Result single = slave.handle(rtu::buildWriteSingleRegister(kBroadcastAddress, 0x0104, 77), t0);
    EXPECT_EQ(single.outcome, Slave::Outcome::broadcast);
    EXPECT_TRUE(single.reply.empty());
    EXPECT_EQ(readBack(slave, 0x0104, 1, t0), (RegisterValues{77}));

    // A broadcast the slave would refuse is neither executed nor answered.
    const Slave::Result refused = slave.handle(rtu::buildWriteSingleRegister(kBroadcastAddress, kReportBlock, 1), t0);
    EXPECT_EQ(refused.outcome, Slave::Outcome::broadcast);
    EXPECT_TRUE(refused.reply.empty());
    // The exception is still recorded in the result, although nothing goes out on the line.
    EXPECT_EQ(refused.exception, kIllegalDataAddress);

    // Reads and other functions cannot be broadcast.
    for (const ModbusFrame& request : {rtu::buildReadHoldingRegisters(kBroadcastAddress, kReportBlock, 2),
                                       withCrc({kBroadcastAddress, 0x11})}) {
        const Slave::Result ignored = slave.handle(request, t0);
        EXPECT_EQ(ignored.outcome, Slave::Outcome::otherBroadcast) << hex(request);
        EXPECT_TRUE(ignored.reply.empty());
    }
}

TEST(Slave, ForcedExceptionAnswersEverythingAndExecutesNothing)
{
    SlaveSettings settings;
    // With this set, even valid requests get exception 4, and the write's trigger must not start a
    // motion.
    settings.forcedException = 4;
    Slave slave(1, settings);
    EXPECT_EQ(slave.handle(rtu::buildWriteMultipleRegisters(1, kMotionBlock, {0, 9000, 50, 25, 60, 60, 1}), t0).reply,
              withCrc({0x01, 0x90, 0x04}));
    EXPECT_EQ(slave.handle(rtu::buildReadHoldingRegisters(1, kReportBlock, 2), t0).reply, withCrc({0x01, 0x83, 0x04}));
    EXPECT_EQ(slave.actuator().state(t0 + milliseconds(5000)).position, 0);
}

TEST(Slave, MotionBlockReadsBackAndTriggerReadsZero)
{
    Slave slave(1, SlaveSettings{});
    // The words 60 and 61 differ so that swapping those two registers would show. The trigger is
    // sent as 1 and must read back as 0.
    slave.handle(rtu::buildWriteMultipleRegisters(1, kMotionBlock, {0xFFFF, 0xFF9C, 50, 25, 60, 61, 1}), t0);
    EXPECT_EQ(readBack(slave, kMotionBlock, 7, t0), (RegisterValues{0xFFFF, 0xFF9C, 50, 25, 60, 61, 0}));
    slave.handle(rtu::buildWriteSingleRegister(1, kTrigger, 1), t0);
    EXPECT_EQ(readBack(slave, kTrigger, 1, t0), (RegisterValues{0}));
}

TEST(Slave, MotionTowardTheTargetAtTheDocumentedRate)
{
    Slave slave(1, SlaveSettings{});
    slave.handle(rtu::buildWriteMultipleRegisters(1, kMotionBlock, {0, 9000, 50, 25, 60, 60, 1}), t0);
    // 50 % of 10000 units per second.
    const RegisterValues moving = readBack(slave, kReportBlock, 4, t0 + milliseconds(1000));
    // After 1 s at 5000 units per second the position is 5000. The fourth value is 12 while moving
    // and 0 once at rest.
    EXPECT_EQ(moving, (RegisterValues{0, 5000, 50, 12}));
    // 9000 units at 5000 per second take 1.8 s, so at 2 s the motion is over.
    const RegisterValues arrived = readBack(slave, kReportBlock, 4, t0 + milliseconds(2000));
    EXPECT_EQ(arrived, (RegisterValues{0, 9000, 0, 0}));

    slave.handle(rtu::buildWriteMultipleRegisters(1, kMotionBlock, {0, 0, 50, 25, 60, 60, 1}), t0 + milliseconds(3000));
    const RegisterValues back = readBack(slave, kReportBlock, 4, t0 + milliseconds(3500));
    // Half a second into the return, 2500 of the 9000 units are covered. The speed is reported as
    // a signed word, negative toward lower positions.
    EXPECT_EQ(back[1], 6500);
    EXPECT_EQ(static_cast<std::int16_t>(back[2]), -50);
    EXPECT_EQ(position(slave, t0 + milliseconds(5000)), 0);
}

TEST(Slave, LoadingWithoutTriggerDoesNotMove)
{
    Slave slave(1, SlaveSettings{});
    slave.handle(rtu::buildWriteMultipleRegisters(1, kMotionBlock, {0, 9000, 50, 25, 60, 60, 0}), t0);
    EXPECT_EQ(position(slave, t0 + milliseconds(5000)), 0);
    // Single-field writes, then the trigger alone.
    slave.handle(rtu::buildWriteSingleRegister(1, 0x0104, 100), t0 + milliseconds(5000));
    // Only the value 1 starts the loaded motion; 2 is written here and nothing moves.
    slave.handle(rtu::buildWriteSingleRegister(1, kTrigger, 2), t0 + milliseconds(5000));
    EXPECT_EQ(position(slave, t0 + milliseconds(5500)), 0);
    slave.handle(rtu::buildWriteSingleRegister(1, kTrigger, 1), t0 + milliseconds(6000));
    // The trigger uses the stored target 9000 with the speed rewritten to 100: 10000 units per
    // second for half a second gives 5000.
    EXPECT_EQ(position(slave, t0 + milliseconds(6500)), 5000);
}

TEST(Slave, SignedPositions)
{
    Slave slave(1, SlaveSettings{});
    slave.handle(rtu::buildWriteMultipleRegisters(1, kMotionBlock, {0xFFFF, 0xFF9C, 100, 25, 60, 60, 1}), t0);
    EXPECT_EQ(readBack(slave, kReportBlock, 2, t0 + milliseconds(1000)), (RegisterValues{0xFFFF, 0xFF9C}));
    EXPECT_EQ(position(slave, t0 + milliseconds(1000)), -100);
    // A motion past 16 bits: 0x00012345 = 74565.
    slave.handle(rtu::buildWriteMultipleRegisters(1, kMotionBlock, {0x0001, 0x2345, 100, 25, 60, 60, 1}),
                 t0 + milliseconds(1000));
    // From -100 the way is 74665 units, about 7.5 s at full speed, well within the 19 s allowed.
    EXPECT_EQ(position(slave, t0 + milliseconds(20000)), 74565);
}

TEST(Slave, ObjectAtHoldsWithHoldingCurrent)
{
    SlaveSettings settings;
    settings.objectAt = 4000;
    Slave slave(1, settings);
    slave.handle(rtu::buildWriteMultipleRegisters(1, kMotionBlock, {0, 9000, 50, 25, 60, 60, 1}), t0);
    const RegisterValues held = readBack(slave, kReportBlock, 4, t0 + milliseconds(3000));
    // The object is met after 0.8 s. Position stays at 4000 and speed is 0, but the current stays
    // up, which tells a held object from an arrival, where it falls to 0.
    EXPECT_EQ(held, (RegisterValues{0, 4000, 0, static_cast<std::uint16_t>(Actuator::holdingCurrent(25))}));
    EXPECT_GT(held[3], Actuator::movingCurrent(25));
}

TEST(RequestLength, ByFunctionCode)
{
    // Just the header of a write. Its length depends on the byte count in the seventh byte, so
    // fewer bytes give 0, meaning not known yet; with it, 7 + 14 data bytes + 2 CRC bytes = 23.
    const ModbusFrame write10{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E};
    EXPECT_EQ(requestLength(write10.data(), 1), 0u);
    EXPECT_EQ(requestLength(write10.data(), 6), 0u);
    EXPECT_EQ(requestLength(write10.data(), 7), 23u);
    const ModbusFrame read{0x01, 0x03};
    EXPECT_EQ(requestLength(read.data(), 2), 8u);
    const ModbusFrame other{0x01, 0x2B};
    EXPECT_EQ(requestLength(other.data(), 2), kLengthUnknown);
}

TEST(FrameSilence, ThreeAndAHalfCharactersOrTheFixedMinimum)
{
    // Ten bits per character: 3.5 x 10 / 9600 s = 3.645833 ms, cut to whole nanoseconds. At 115200
    // the same sum gives about 304 microseconds, so the fixed 1750 applies.
    EXPECT_EQ(rtu::frameSilence(9600), std::chrono::nanoseconds(3'645'833));
    EXPECT_EQ(rtu::frameSilence(19200), std::chrono::nanoseconds(1'822'916));
    EXPECT_EQ(rtu::frameSilence(115200), std::chrono::microseconds(1750));
}

TEST(FrameAssembler, FramesByLengthInOneChunkOrByteByByte)
{
    const ModbusFrame read = rtu::buildReadHoldingRegisters(1, kReportBlock, 2);
    const ModbusFrame motion = rtu::buildWriteMultipleRegisters(1, kMotionBlock, {0, 9000, 50, 25, 60, 60, 1});
    ModbusFrame stream = read;
    stream.insert(stream.end(), motion.begin(), motion.end());

    FrameAssembler together(rtu::frameSilence(115200));
    const auto pieces = together.push(stream.data(), stream.size(), t0);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].bytes, read);
    EXPECT_EQ(pieces[1].bytes, motion);
    EXPECT_TRUE(pieces[0].complete && pieces[1].complete);
    // No bytes are pending, so there is no silence to wait for.
    EXPECT_FALSE(together.silenceEnds());

    FrameAssembler apart(rtu::frameSilence(115200));
    std::vector<ModbusFrame> frames;
    Clock::time_point now = t0;
    for (std::uint8_t byte : stream) {
        for (auto& piece : apart.push(&byte, 1, now)) {
            frames.push_back(piece.bytes);
        }
        // The step stays far below the 1750 microsecond silence, so the bytes of a frame are not
        // taken for separate pieces.
        now += std::chrono::microseconds(87);  // byte time at 115200 bit/s
    }
    EXPECT_EQ(frames, (std::vector<ModbusFrame>{read, motion}));
}

TEST(FrameAssembler, SilenceDropsAPartialFrameAndResynchronises)
{
    const ModbusFrame read = rtu::buildReadHoldingRegisters(1, kReportBlock, 2);
    FrameAssembler assembler(rtu::frameSilence(115200));
    EXPECT_TRUE(assembler.push(read.data(), 5, t0).empty());
    ASSERT_TRUE(assembler.silenceEnds());
    EXPECT_EQ(*assembler.silenceEnds(), t0 + std::chrono::microseconds(1750));
    EXPECT_TRUE(assembler.idle(t0 + std::chrono::microseconds(1000)).empty());
    // The silence counts from the last push, and reaching its end exactly is enough.
    const auto dropped = assembler.idle(t0 + std::chrono::microseconds(1750));
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(dropped[0].complete);
    EXPECT_EQ(dropped[0].bytes.size(), 5u);

    // A partial frame followed by a whole one after a silence: the push itself drops the partial.
    assembler.push(read.data(), 3, t0 + milliseconds(10));
    // The silence is checked before the new bytes are added; otherwise the 3 old bytes would be
    // joined to this frame and shift it.
    const auto pieces = assembler.push(read.data(), read.size(), t0 + milliseconds(20));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_FALSE(pieces[0].complete);
    EXPECT_TRUE(pieces[1].complete);
    EXPECT_EQ(pieces[1].bytes, read);
}

TEST(FrameAssembler, UnknownFunctionEndsAtTheSilence)
{
    const ModbusFrame request = withCrc({0x01, 0x11});
    FrameAssembler assembler(rtu::frameSilence(115200));
    EXPECT_TRUE(assembler.push(request.data(), request.size(), t0).empty());
    const auto pieces = assembler.idle(t0 + milliseconds(2));
    ASSERT_EQ(pieces.size(), 1u);
    // With no length known for the function, the silence is the regular end of the frame, so the
    // piece counts as complete, unlike a cut-off read request.
    EXPECT_TRUE(pieces[0].complete);
    EXPECT_EQ(pieces[0].bytes, request);
}

TEST(FrameAssembler, EndlessNoiseIsDropped)
{
    FrameAssembler assembler(rtu::frameSilence(115200));
    // 300 bytes exceed the 256 an RTU frame may have, so they are given up within the push,
    // without waiting for a silence.
    const std::vector<std::uint8_t> noise(300, 0x55);  // function 0x55: no known length
    const auto pieces = assembler.push(noise.data(), noise.size(), t0);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_FALSE(pieces[0].complete);
    EXPECT_FALSE(assembler.silenceEnds());
}

TEST(Hex, UpperCaseSpaced)
{
    EXPECT_EQ(hex({0x01, 0x0a, 0xFF}), "01 0A FF");
    EXPECT_EQ(hex({}), "");
}
