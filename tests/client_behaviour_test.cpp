// The client's own behaviour on the in-memory transport: the frames it sends, the checks each
// reply gets and their texts, the recovery from a late reply, how a read finds the end of a
// reply, refused arguments and the register operations. No OS calls, so it builds and runs on
// every platform.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "memory_line.h"
#include "timing.h"

namespace {

using zt::Answer;
using zt::answeredBy;
using zt::Bytes;
using zt::clientError;
using zt::Clock;
using zt::errorOf;
using zt::kTimeout;
using zt::Line;
using zt::Ms;
using zt::RegisterDevice;
using zt::Sink;
using zt::withCrc;
using zentravo::Errc;

const Bytes kReadPosition{0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C};
const Bytes kPosition9000{0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1D};
const Bytes kSpeed50{0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91};
const Bytes kMove9000{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0x00,
                      0x32, 0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x09, 0x59};
const Bytes kMoveAck{0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x21, 0xF7};
const std::string kLine9000 = "已触发运动到位置 9000，速度 50%，力 25%";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A client on `line` whose lines go to `sink`, connected.
struct Client {
    Client(Line& line, Sink& sink, int slaveId = 1) : servo(line.bus, slaveId)
    {
        servo.setOutput(sink.function());
        connected = servo.connect();
    }
    Zentravo_p_rtu_Servo servo;
    bool connected = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// connect and disconnect

TEST(Connect, SecondConnectKeepsTheLineOpen)
{
    Line line({Answer::bytes(kPosition9000)});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_TRUE(client.servo.connect());
    EXPECT_EQ(line.memory->opens(), 1u) << "an open line is not opened again";
    EXPECT_TRUE(sink.err().empty());
    EXPECT_TRUE(sink.out().empty());
    EXPECT_EQ(client.servo.readPosition(), 9000);
    EXPECT_EQ(line.sent(), std::vector<Bytes>{kReadPosition}) << "the request goes out whole on the line kept open";
}

// Every operation that makes a transaction, so that none of them slips past the check.
const std::vector<std::pair<std::string, std::function<void(Zentravo_p_rtu_Servo&)>>> kTransactions{
    {"readHoldingRegisters", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0418, 2); }},
    {"writeSingleRegister", [](Zentravo_p_rtu_Servo& s) { s.writeSingleRegister(0x0104, 50); }},
    {"writeMultipleRegisters", [](Zentravo_p_rtu_Servo& s) { s.writeMultipleRegisters(0x0102, {0, 9000}); }},
    {"moveTo", [](Zentravo_p_rtu_Servo& s) { s.moveTo(9000, 50, 25, 60, 60, true); }},
    {"setTargetPosition", [](Zentravo_p_rtu_Servo& s) { s.setTargetPosition(-100); }},
    {"setSpeed", [](Zentravo_p_rtu_Servo& s) { s.setSpeed(50); }},
    {"setForce", [](Zentravo_p_rtu_Servo& s) { s.setForce(25); }},
    {"setMotionParamA", [](Zentravo_p_rtu_Servo& s) { s.setMotionParamA(60); }},
    {"setMotionParamB", [](Zentravo_p_rtu_Servo& s) { s.setMotionParamB(60); }},
    {"triggerMotion", [](Zentravo_p_rtu_Servo& s) { s.triggerMotion(); }},
    {"readPosition", [](Zentravo_p_rtu_Servo& s) { s.readPosition(); }},
    {"readRegister", [](Zentravo_p_rtu_Servo& s) { s.readRegister(0x041A); }},
    {"readSpeed", [](Zentravo_p_rtu_Servo& s) { s.readSpeed(); }},
    {"readCurrent", [](Zentravo_p_rtu_Servo& s) { s.readCurrent(); }},
};

// How a client came to be without a line, and what it printed on the way.
struct NotConnectedCase {
    const char* name;
    std::function<void(Zentravo_p_rtu_Servo&, zentravo::MemoryTransport&)> arrange;
    std::vector<std::string> err;
    std::size_t opens;
};

// Names the case in test output.
void PrintTo(const NotConnectedCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotConnected : public ::testing::TestWithParam<NotConnectedCase> {};

TEST_P(NotConnected, EveryTransactionRefusesBeforeSendingAndPrintsNothing)
{
    const NotConnectedCase& c = GetParam();
    Line line({}, answeredBy(std::make_shared<RegisterDevice>()));
    Sink sink;
    Zentravo_p_rtu_Servo servo(line.bus, 1);
    servo.setOutput(sink.function());
    c.arrange(servo, *line.memory);
    for (const auto& transaction : kTransactions) {
        const Clock::time_point start = Clock::now();
        const zentravo::Error error = errorOf([&] { transaction.second(servo); });
        EXPECT_EQ(error.what(), clientError("Not connected")) << transaction.first;
        EXPECT_EQ(error.code(), Errc::notConnected) << transaction.first;
        // Refused before anything is sent, so without waiting for any timeout.
        EXPECT_LT(Clock::now() - start, zt::scaled(Ms(500))) << transaction.first;
    }
    // moveTo failed, so its trigger line must not appear.
    EXPECT_TRUE(sink.out().empty());
    EXPECT_EQ(sink.err(), c.err);
    EXPECT_EQ(line.memory->opens(), c.opens);
    EXPECT_TRUE(line.memory->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotConnected,
    ::testing::Values(
        NotConnectedCase{"BeforeConnect", [](Zentravo_p_rtu_Servo&, zentravo::MemoryTransport&) {}, {}, 0},
        NotConnectedCase{"AfterAFailedConnect",
                         [](Zentravo_p_rtu_Servo& servo, zentravo::MemoryTransport& memory) {
                             memory.failOpen(Errc::openFailed, 2);
                             EXPECT_FALSE(servo.connect());
                         },
                         {"Error opening serial port: COM7 (Error: 2)"},
                         1},
        NotConnectedCase{"AfterDisconnectingTwice",
                         [](Zentravo_p_rtu_Servo& servo, zentravo::MemoryTransport&) {
                             servo.disconnect();  // before any connect
                             EXPECT_TRUE(servo.connect());
                             servo.disconnect();
                             servo.disconnect();
                         },
                         {},
                         1}),
    [](const ::testing::TestParamInfo<NotConnectedCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// Failures of a transaction, each with what triggers it

enum class Operation { readPosition, moveTo };

struct FailureCase {
    const char* name;
    Operation operation;
    Answer answer;
    Errc code;
    std::string detail;
};

class TransactionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TransactionFailure, CodeAndDetail)
{
    const FailureCase& c = GetParam();
    Line line({c.answer});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    zentravo::Error error(Errc::none, "(no error)");
    if (c.operation == Operation::readPosition) {
        error = errorOf([&] { client.servo.readPosition(); });
        EXPECT_EQ(line.sent(), std::vector<Bytes>{kReadPosition});
    } else {
        error = errorOf([&] { client.servo.moveTo(9000, 50, 25, 60, 60, true); });
        EXPECT_EQ(line.sent(), std::vector<Bytes>{kMove9000});
    }
    EXPECT_EQ(error.what(), clientError(c.detail));
    EXPECT_EQ(error.code(), c.code) << zentravo::name(error.code());
    EXPECT_TRUE(sink.out().empty()) << "a failed moveTo prints no trigger line";
    EXPECT_TRUE(sink.err().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransactionFailure,
    ::testing::Values(
        FailureCase{"ReadSilence", Operation::readPosition, Answer::silence(), Errc::timeout, "Read timeout (no data)"},
        FailureCase{"ReadOneByte", Operation::readPosition, Answer::bytes({0x01}), Errc::responseTooShort,
                    "Response too short"},
        FailureCase{"ReadBadCrc", Operation::readPosition,
                    Answer::bytes({0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0xE3, 0x1E}), Errc::crc, "CRC Error"},
        FailureCase{"ReadShortReply", Operation::readPosition, Answer::bytes(withCrc({0x01, 0x03, 0x02, 0x23, 0x28})),
                    Errc::lengthMismatch, "Response data length mismatch"},
        FailureCase{"ReadOneByteShort", Operation::readPosition,
                    Answer::bytes(withCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x23})), Errc::lengthMismatch,
                    "Response data length mismatch"},
        FailureCase{"ReadException", Operation::readPosition, Answer::bytes({0x01, 0x83, 0x02, 0xC0, 0xF1}),
                    Errc::modbusException, "Response data length mismatch"},
        FailureCase{"ReadWrongFunction", Operation::readPosition,
                    Answer::bytes(withCrc({0x01, 0x04, 0x04, 0x00, 0x00, 0x23, 0x28})), Errc::functionMismatch,
                    "Response function code mismatch"},
        FailureCase{"ReadOtherSlave", Operation::readPosition,
                    Answer::bytes(withCrc({0x02, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28})), Errc::slaveMismatch,
                    "Response slave address mismatch"},
        FailureCase{"WriteOneByte", Operation::moveTo, Answer::bytes({0x01}), Errc::responseTooShort,
                    "Response too short"},
        FailureCase{"WriteBadCrc", Operation::moveTo, Answer::bytes({0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0xF7, 0x21}),
                    Errc::crc, "CRC Error"},
        FailureCase{"WriteException", Operation::moveTo, Answer::bytes(withCrc({0x01, 0x90, 0x02})),
                    Errc::modbusException, "Modbus exception (code 2)"},
        FailureCase{"WriteOtherSlave", Operation::moveTo, Answer::bytes(withCrc({0x02, 0x10, 0x01, 0x02, 0x00, 0x07})),
                    Errc::slaveMismatch, "Response slave address mismatch"},
        FailureCase{"ReadTrailingBytes", Operation::readPosition,
                    Answer::bytes(withCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0x00, 0x00})),
                    Errc::lengthMismatch, "Response data length mismatch"},
        FailureCase{"WriteAnsweredByARead", Operation::moveTo, Answer::bytes(kPosition9000), Errc::lengthMismatch,
                    "Response data length mismatch"},
        FailureCase{"WriteEchoOfOtherQuantity", Operation::moveTo,
                    Answer::bytes(withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x02})), Errc::echoMismatch,
                    "Response echo mismatch"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

TEST(TransactionFailure, LineStaysUsableAfterAnError)
{
    Line line({Answer::bytes({0x01}), Answer::bytes(kPosition9000)});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(errorOf([&] { client.servo.readPosition(); }).what(), clientError("Response too short"));
    EXPECT_EQ(client.servo.readPosition(), 9000);
}

TEST(AcceptedReply, OnlyTheAnswerToItsOwnRequest)
{
    auto registers = std::make_shared<RegisterDevice>();
    registers->set(0x0419, 9000);
    Line line(
        {
            // Extra bytes after the registers and a wrong byte-count field.
            Answer::bytes(withCrc({0x01, 0x03, 0x07, 0x00, 0x00, 0x23, 0x28, 0xAA, 0xBB})),
            // The answer to a read, with a sound CRC, is not the answer to a write.
            Answer::bytes({0x01, 0x03, 0x02, 0x00, 0x32, 0x39, 0x91}),
        },
        answeredBy(registers));
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(errorOf([&] { client.servo.readPosition(); }).what(), clientError("Response data length mismatch"));
    EXPECT_EQ(errorOf([&] { client.servo.moveTo(9000, 50, 25, 60, 60, true); }).what(),
              clientError("Response data length mismatch"));
    EXPECT_TRUE(sink.out().empty()) << "a refused acknowledgement prints no trigger line";
    EXPECT_EQ(client.servo.readPosition(), 9000);
    client.servo.moveTo(9000, 50, 25, 60, 60, true);
    EXPECT_EQ(sink.out(), std::vector<std::string>{kLine9000});
}

// ---------------------------------------------------------------------------------------------
// After a failed reply, a late answer is waited out and discarded

// The give-up time of a read with kTimeout: 10 ms x 256 + 200 ms.
constexpr Ms kGiveUp(2760);
// How late after that a late answer comes: well within the timeout base the next transaction
// waits, and far enough past the give-up that a read started late on a loaded machine has
// still given up first.
constexpr Ms kLate(100);

TEST(LateReply, IsDiscardedNotTakenByTheNextTransaction)
{
    // The speed comes after the read gave up; the current, 100 ms after its own request.
    // Taken as the current's answer, the late speed reply would pass every check.
    Line line({Answer::bytes(kSpeed50, kGiveUp + kLate),
               Answer::bytes(withCrc({0x01, 0x03, 0x02, 0x00, 0x0C}), Ms(100))});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(errorOf([&] { client.servo.readSpeed(); }).what(), clientError("Read timeout (no data)"));
    const Clock::time_point failed = Clock::now();
    EXPECT_EQ(client.servo.readCurrent(), 12);
    const std::vector<zt::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The next request waits the timeout base after the failure, then 50 ms of quiet.
    EXPECT_GE(requests[1].at - failed, Ms(200));
    ASSERT_EQ(line.memory->chunkTimes(0).size(), 1u);
    EXPECT_GE(requests[1].at - line.memory->chunkTimes(0)[0], Ms(50)) << "sent only once the line fell quiet";
}

TEST(LateReply, AWriteIsNotAcknowledgedByAnotherAnswer)
{
    // The position read's answer comes late; the motion command after it is lost (no answer).
    Line line({Answer::bytes(kPosition9000, kGiveUp + kLate), Answer::silence()});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(errorOf([&] { client.servo.readPosition(); }).what(), clientError("Read timeout (no data)"));
    EXPECT_EQ(errorOf([&] { client.servo.moveTo(9000, 50, 25, 60, 60, true); }).what(),
              clientError("Read timeout (no data)"));
    EXPECT_TRUE(sink.out().empty()) << "no trigger line for an unacknowledged motion";
}

// The current reads 12 in its own answer; the late train below carries another value.
const Bytes kCurrent12 = withCrc({0x01, 0x03, 0x02, 0x00, 0x0C});
const Bytes kCurrent99 = withCrc({0x01, 0x03, 0x02, 0x00, 0x63});

// A transport another owns, as the port of one line is opened by one program after another.
class Borrowed : public zentravo::Transport {
public:
    explicit Borrowed(zentravo::Transport& line) : line_(line) {}
    const std::string& name() const override { return line_.name(); }
    zentravo::OpenResult open() override { return line_.open(); }
    void close() override { line_.close(); }
    bool isOpen() const override { return line_.isOpen(); }
    bool setTimeouts(const zentravo::Timeouts& timeouts) override { return line_.setTimeouts(timeouts); }
    bool setLowLatency(bool on) override { return line_.setLowLatency(on); }
    void purge() override { line_.purge(); }
    zentravo::Transfer write(const std::uint8_t* data, std::size_t size) override { return line_.write(data, size); }
    zentravo::Transfer read(std::uint8_t* buffer, std::size_t size) override { return line_.read(buffer, size); }

private:
    zentravo::Transport& line_;
};

// Between a failed reply and the next connection, or the end of the bus, the late answer is
// waited out while the line can still take it; otherwise it would answer the next question.
TEST(LateReply, OutlivesNeitherTheConnectionNorTheBus)
{
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "bus destroyed, a new one on the line" : "disconnect() and connect()");
        Line line({Answer::bytes(kCurrent99, kGiveUp + kLate), Answer::bytes(kCurrent12, Ms(100))});
        // As the fixture's bus and the demo's: replies end by the 50 ms gap.
        const auto onLine = [&line] {
            auto bus = std::make_shared<zentravo::Bus>(std::make_unique<Borrowed>(*line.memory), zt::kTimeout);
            bus->setLengthFraming(false);
            return bus;
        };
        auto bus = onLine();
        auto client = std::make_unique<Zentravo_p_rtu_Servo>(bus, 1);
        ASSERT_TRUE(client->connect());
        EXPECT_EQ(errorOf([&] { client->readSpeed(); }).what(), clientError("Read timeout (no data)"));
        if (destroyed) {
            client.reset();
            bus = onLine();
            client = std::make_unique<Zentravo_p_rtu_Servo>(bus, 1);
        } else {
            bus->disconnect();
        }
        ASSERT_TRUE(client->connect());
        EXPECT_EQ(client->readCurrent(), 12);
        EXPECT_EQ(line.memory->chunkTimes(0).size(), 1u) << "the late answer came while the line was open";
    }
}

// A late answer still arriving as the wait after a failure ends: a train of bytes across the
// end of the timeout base keeps the line from counting as quiet until 50 ms after its last byte.
TEST(LateReply, ATrainAcrossTheEndOfTheWaitIsWaitedOutWhole)
{
    std::vector<zentravo::MemoryTransport::Chunk> train{{kGiveUp + Ms(150), {kCurrent99[0]}}};
    for (std::size_t k = 1; k < kCurrent99.size(); ++k) {
        train.push_back({Ms(30), {kCurrent99[k]}});
    }
    Answer late;
    late.chunks = train;
    Line line({late, Answer::bytes(kCurrent12, Ms(100))});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(errorOf([&] { client.servo.readSpeed(); }).what(), clientError("Read timeout (no data)"));
    EXPECT_EQ(client.servo.readCurrent(), 12);
    const std::vector<zt::Request> requests = line.memory->requests();
    const std::vector<Clock::time_point> arrived = line.memory->chunkTimes(0);
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(arrived.size(), kCurrent99.size());
    EXPECT_GE(requests[1].at - arrived.back(), Ms(50)) << "sent while the late train still came";
}

// A transport that records the reads the bus makes to let the line settle: those that wait a
// fixed time (no interval, no count), with their time and what they got.
class Settling : public Borrowed {
public:
    struct Read {
        std::uint32_t ms;
        std::size_t got;
    };

    using Borrowed::Borrowed;
    bool setTimeouts(const zentravo::Timeouts& timeouts) override
    {
        timeouts_ = timeouts;
        return Borrowed::setTimeouts(timeouts);
    }
    zentravo::Transfer read(std::uint8_t* buffer, std::size_t size) override
    {
        const zentravo::Transfer got = Borrowed::read(buffer, size);
        if (timeouts_.readIntervalMs == 0 && timeouts_.readTotalMultiplierMs == 0) {
            reads.push_back({timeouts_.readTotalConstantMs, got.count});
        }
        return got;
    }

    std::vector<Read> reads;

private:
    zentravo::Timeouts timeouts_;
};

// After a failed reply the timeout base is waited out, and 50 ms of quiet after it only when
// something came: a controller that never answers costs its timeout and the timeout base, not
// 50 ms more.
TEST(LateReply, TheQuietAfterTheWaitIsWaitedForOnlyWhenSomethingCame)
{
    struct Case {
        const char* name;
        Answer first;
        bool came;  // the late answer arrives within the wait
    };
    const Case cases[] = {
        {"no answer at all", Answer::silence(), false},
        {"an answer within the wait", Answer::bytes(kCurrent99, kGiveUp + kLate), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line({c.first, Answer::bytes(kCurrent12, Ms(10))});
        auto transport = std::make_unique<Settling>(*line.memory);
        const Settling& settling = *transport;
        auto bus = std::make_shared<zentravo::Bus>(std::move(transport), zt::kTimeout);
        bus->setLengthFraming(false);
        Zentravo_p_rtu_Servo client(bus, 1);
        ASSERT_TRUE(client.connect());
        EXPECT_EQ(errorOf([&] { client.readSpeed(); }).what(), clientError("Read timeout (no data)"));
        EXPECT_EQ(client.readCurrent(), 12);
        // What the reads waited for in all: the rest of the timeout base (in one read, or more
        // where one ends a little early), then, after something came, gaps of 50 ms.
        const std::vector<Settling::Read>& reads = settling.reads;
        ASSERT_FALSE(reads.empty());
        std::uint32_t waited = 0;
        for (const Settling::Read& read : reads) {
            waited += read.ms;
        }
        if (c.came) {
            EXPECT_GE(reads.size(), 2u);
            EXPECT_EQ(reads.back().ms, 50u) << "the last read is a gap of 50 ms";
        } else {
            EXPECT_LE(waited, 201u) << "a gap of 50 ms waited after the timeout base";
        }
        EXPECT_EQ(reads.back().got, 0u) << "the line was quiet when the request went out";
    }
}

TEST(LateReply, NoWaitAfterASuccessOrAModbusException)
{
    auto registers = std::make_shared<RegisterDevice>();
    registers->set(0x041A, 50);
    Line line({Answer::bytes(kPosition9000), Answer::bytes(withCrc({0x01, 0x83, 0x02}))}, answeredBy(registers));
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.servo.readPosition(), 9000);
    EXPECT_EQ(errorOf([&] { client.servo.readSpeed(); }).what(), clientError("Response data length mismatch"));
    const Clock::time_point failed = Clock::now();
    EXPECT_EQ(client.servo.readSpeed(), 50);
    const std::vector<zt::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 3u);
    // The exception is a whole answer: nothing is in doubt, so no timeout base is waited.
    EXPECT_LT(requests[2].at - failed, Ms(150));
}

// ---------------------------------------------------------------------------------------------
// How a read finds the end of a reply

TEST(ReadTiming, ReplySplitBy20msIsOneFrame)
{
    Line line({Answer::split({0x01, 0x03, 0x04, 0x00}, Ms(20), {0x00, 0x23, 0x28, 0xE3, 0x1D})});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.servo.readPosition(), 9000);
    const std::vector<Clock::time_point> times = line.memory->chunkTimes(0);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[1] - times[0], Ms(20));
}

TEST(ReadTiming, ReplySplitBy120msIsTwoFrames)
{
    Line line({Answer::split({0x01, 0x03, 0x04, 0x00}, Ms(120), {0x00, 0x23, 0x28, 0xE3, 0x1D}),
               Answer::bytes(kPosition9000)});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(errorOf([&] { client.servo.readPosition(); }).what(), clientError("CRC Error"));
    EXPECT_LT(secondsSince(start), 1.5) << "the read must end at the gap, long before its total timeout";
    // The late rest of the first reply is discarded before the next request.
    EXPECT_EQ(client.servo.readPosition(), 9000);
    const std::vector<zt::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<Clock::time_point> times = line.memory->chunkTimes(0);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GT(requests[1].at, times[1]) << "the next request went out after the rest had come";
}

TEST(ReadTiming, SilenceEndsAfterTotalTimeout)
{
    // 10 ms x 256 + 500 ms.
    Line line({}, nullptr, 0.5);
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(errorOf([&] { client.servo.readPosition(); }).what(), clientError("Read timeout (no data)"));
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 3.05);
    EXPECT_LT(elapsed, 4.5);
}

// The timeout base as the line's timeouts take it: whole milliseconds, 0 ... 2^32 - 1.
struct BaseCase {
    const char* name;
    double seconds;
    std::uint32_t milliseconds;
};

class TimeoutBase : public ::testing::TestWithParam<BaseCase> {};

TEST_P(TimeoutBase, ClampedNotWrapped)
{
    const BaseCase& c = GetParam();
    Line line({}, nullptr, c.seconds);
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    const zentravo::Timeouts timeouts = line.memory->timeouts();
    EXPECT_EQ(timeouts.readTotalConstantMs, c.milliseconds);
    EXPECT_EQ(timeouts.writeTotalConstantMs, c.milliseconds);
    if (c.milliseconds != 0) {
        return;
    }
    // A base outside the record must count as 0 ms (10 ms x 256 in all), not wrap to weeks.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(errorOf([&] { client.servo.readPosition(); }).what(), clientError("Read timeout (no data)"));
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 2.5);
    EXPECT_LT(elapsed, 4.0);
}

// Beyond 32-bit milliseconds the base counts as 2^32 - 1 ms, about 49 days; wrapped, 4294968 s
// would be 704 ms, and inf or 1e20 (a conversion without a defined result) anything.
INSTANTIATE_TEST_SUITE_P(Cases, TimeoutBase,
                         ::testing::Values(BaseCase{"Negative", -1.0, 0}, BaseCase{"NotANumber", std::nan(""), 0},
                                           BaseCase{"FractionTruncated", 0.2509, 250},
                                           BaseCase{"JustBeyond32BitMs", 4294968.0, 4294967295u},
                                           BaseCase{"Huge", 1e20, 4294967295u},
                                           BaseCase{"Infinite", std::numeric_limits<double>::infinity(), 4294967295u}),
                         [](const ::testing::TestParamInfo<BaseCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// Register operations

struct MoveCase {
    const char* name;
    std::int32_t position;
    int speed;
    bool trigger;
    Bytes frame;
    std::string line;  // empty: nothing printed
};

class MoveTo : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveTo, WordsAndLine)
{
    const MoveCase& c = GetParam();
    Line line({Answer::bytes(kMoveAck)});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    client.servo.moveTo(c.position, c.speed, 25, 60, 60, c.trigger);
    EXPECT_EQ(line.sent(), std::vector<Bytes>{c.frame});
    EXPECT_EQ(sink.out(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_TRUE(sink.err().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveTo,
    ::testing::Values(
        MoveCase{"To9000", 9000, 50, true, kMove9000, kLine9000},
        MoveCase{"To0", 0, 50, true,
                 {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32,
                  0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x0D, 0x42},
                 "已触发运动到位置 0，速度 50%，力 25%"},
        MoveCase{"NoTrigger", 9000, 50, false,
                 {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0x00, 0x32,
                  0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x00, 0xC8, 0x99},
                 ""},
        MoveCase{"Negative", -100, 50, true,
                 {0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0xFF, 0xFF, 0xFF, 0x9C, 0x00, 0x32,
                  0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01, 0x33, 0x04},
                 "已触发运动到位置 -100，速度 50%，力 25%"},
        // A negative value goes as its 16-bit two's complement and the line names it as passed.
        MoveCase{"NegativeSpeed", 9000, -5, true,
                 withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0xFF, 0xFB,
                          0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01}),
                 "已触发运动到位置 9000，速度 -5%，力 25%"},
        MoveCase{"WidestSpeed", 9000, 65535, true,
                 withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0xFF, 0xFF,
                          0x00, 0x19, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x01}),
                 "已触发运动到位置 9000，速度 65535%，力 25%"}),
    [](const ::testing::TestParamInfo<MoveCase>& param) { return std::string(param.param.name); });

TEST(Setters, FramesAndSilence)
{
    Line line({}, answeredBy(std::make_shared<RegisterDevice>()));
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    client.servo.setTargetPosition(-100);
    client.servo.setSpeed(-1);
    client.servo.setForce(25);
    client.servo.setMotionParamA(60);
    client.servo.setMotionParamB(0xFFFF);
    client.servo.triggerMotion();
    EXPECT_EQ(line.sent(), (std::vector<Bytes>{
                               withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x02, 0x04, 0xFF, 0xFF, 0xFF, 0x9C}),
                               withCrc({0x01, 0x06, 0x01, 0x04, 0xFF, 0xFF}),
                               withCrc({0x01, 0x06, 0x01, 0x05, 0x00, 0x19}),
                               withCrc({0x01, 0x06, 0x01, 0x06, 0x00, 0x3C}),
                               withCrc({0x01, 0x06, 0x01, 0x07, 0xFF, 0xFF}),
                               {0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0xC8, 0x34},
                           }));
    EXPECT_TRUE(sink.out().empty());
    EXPECT_TRUE(sink.err().empty());
}

// Arguments that the wire cannot carry as given are refused before anything is sent.
struct RefusedCase {
    const char* name;
    std::function<void(Zentravo_p_rtu_Servo&)> call;
    std::string detail;
};

class RefusedArgument : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedArgument, NothingOnTheWire)
{
    auto registers = std::make_shared<RegisterDevice>();
    Line line({}, answeredBy(registers));
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    const zentravo::Error error = errorOf([&] { GetParam().call(client.servo); });
    EXPECT_EQ(error.what(), clientError(GetParam().detail));
    EXPECT_EQ(error.code(), Errc::valueOutOfRange);
    EXPECT_TRUE(sink.out().empty());
    // The next request is the first the controller sees, and is answered at once: a refusal
    // leaves nothing to wait out.
    registers->set(0x041A, 7);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(client.servo.readSpeed(), 7);
    EXPECT_EQ(line.sent(), std::vector<Bytes>{zentravo::rtu::buildReadHoldingRegisters(1, 0x041A, 1)});
    EXPECT_LT(line.memory->requests()[0].at - start, Ms(150));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArgument,
    ::testing::Values(
        RefusedCase{"MoveForceTooLarge", [](Zentravo_p_rtu_Servo& s) { s.moveTo(70000, -5, 65537, 60, 60, true); },
                    "Value out of range: force 65537 (-32768 to 65535)"},
        RefusedCase{"MoveSpeedTooSmall", [](Zentravo_p_rtu_Servo& s) { s.moveTo(0, -32769, 25, 60, 60, true); },
                    "Value out of range: speed -32769 (-32768 to 65535)"},
        RefusedCase{"MoveParamA", [](Zentravo_p_rtu_Servo& s) { s.moveTo(0, 50, 25, 65536, 60, false); },
                    "Value out of range: paramA 65536 (-32768 to 65535)"},
        RefusedCase{"MoveParamB", [](Zentravo_p_rtu_Servo& s) { s.moveTo(0, 50, 25, 60, -40000, false); },
                    "Value out of range: paramB -40000 (-32768 to 65535)"},
        RefusedCase{"SetSpeed", [](Zentravo_p_rtu_Servo& s) { s.setSpeed(65536); },
                    "Value out of range: speed 65536 (-32768 to 65535)"},
        RefusedCase{"SetForce", [](Zentravo_p_rtu_Servo& s) { s.setForce(-32769); },
                    "Value out of range: force -32769 (-32768 to 65535)"},
        RefusedCase{"SetParamA", [](Zentravo_p_rtu_Servo& s) { s.setMotionParamA(0x12345); },
                    "Value out of range: paramA 74565 (-32768 to 65535)"},
        RefusedCase{"SetParamB", [](Zentravo_p_rtu_Servo& s) { s.setMotionParamB(-2147483647 - 1); },
                    "Value out of range: paramB -2147483648 (-32768 to 65535)"},
        RefusedCase{"ReadNone", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0418, 0); },
                    "Read count out of range: 0 (1-125)"},
        RefusedCase{"ReadNegative", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0418, -1); },
                    "Read count out of range: -1 (1-125)"},
        RefusedCase{"ReadTooMany", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0000, 126); },
                    "Read count out of range: 126 (1-125)"},
        RefusedCase{"ReadWrappingCount", [](Zentravo_p_rtu_Servo& s) { s.readHoldingRegisters(0x0000, 65537); },
                    "Read count out of range: 65537 (1-125)"},
        RefusedCase{"WriteNone", [](Zentravo_p_rtu_Servo& s) { s.writeMultipleRegisters(0x0102, {}); },
                    "Write count out of range: 0 (1-123)"},
        RefusedCase{"WriteTooMany", [](Zentravo_p_rtu_Servo& s) { s.writeMultipleRegisters(0x0000, RegisterValues(124, 1)); },
                    "Write count out of range: 124 (1-123)"},
        RefusedCase{"WriteWrappingByteCount",
                    [](Zentravo_p_rtu_Servo& s) { s.writeMultipleRegisters(0x0000, RegisterValues(128, 1)); },
                    "Write count out of range: 128 (1-123)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& param) { return std::string(param.param.name); });

TEST(RefusedArgument, BoundsAreAccepted)
{
    Line line({}, answeredBy(std::make_shared<RegisterDevice>()));
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    client.servo.moveTo(0, -32768, 65535, -32768, 65535, false);
    client.servo.writeMultipleRegisters(0x0102, RegisterValues(123, 0));
    EXPECT_EQ(client.servo.readHoldingRegisters(0x0102, 125).size(), 125u);
    EXPECT_EQ(client.servo.readHoldingRegisters(0x0102, 1).size(), 1u);
    const std::vector<Bytes> sent = line.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00,
                                0xFF, 0xFF, 0x80, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(sent[1].size(), 9u + 246u);
    EXPECT_TRUE(sink.out().empty());
}

struct PositionCase {
    const char* name;
    std::uint8_t bytes[4];
    std::int32_t value;
};

class ReadPosition : public ::testing::TestWithParam<PositionCase> {};

TEST_P(ReadPosition, Signed32)
{
    const PositionCase& c = GetParam();
    Line line({Answer::bytes(withCrc({0x01, 0x03, 0x04, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]}))});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.servo.readPosition(), c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadPosition,
                         ::testing::Values(PositionCase{"Pos9000", {0x00, 0x00, 0x23, 0x28}, 9000},
                                           PositionCase{"Minus100", {0xFF, 0xFF, 0xFF, 0x9C}, -100},
                                           PositionCase{"HighWord", {0x00, 0x01, 0x00, 0x00}, 65536},
                                           PositionCase{"Largest", {0x7F, 0xFF, 0xFF, 0xFF}, 2147483647},
                                           PositionCase{"MostNegative", {0x80, 0x00, 0x00, 0x00}, -2147483647 - 1}),
                         [](const ::testing::TestParamInfo<PositionCase>& param) { return std::string(param.param.name); });

struct WordCase {
    const char* name;
    std::uint8_t high;
    std::uint8_t low;
    int value;
};

class ReadSpeedAndCurrent : public ::testing::TestWithParam<WordCase> {};

TEST_P(ReadSpeedAndCurrent, Signed16)
{
    const WordCase& c = GetParam();
    const Answer reply = Answer::bytes(withCrc({0x01, 0x03, 0x02, c.high, c.low}));
    Line line({reply, reply, reply});
    Sink sink;
    Client client(line, sink);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.servo.readSpeed(), c.value);
    EXPECT_EQ(client.servo.readCurrent(), c.value);
    EXPECT_EQ(client.servo.readRegister(0x0200), (c.high << 8) | c.low) << "readRegister is unsigned";
    EXPECT_EQ(line.sent(), (std::vector<Bytes>{{0x01, 0x03, 0x04, 0x1A, 0x00, 0x01, 0xA4, 0xFD},
                                               {0x01, 0x03, 0x04, 0x1B, 0x00, 0x01, 0xF5, 0x3D},
                                               withCrc({0x01, 0x03, 0x02, 0x00, 0x00, 0x01})}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadSpeedAndCurrent,
                         ::testing::Values(WordCase{"Fifty", 0x00, 0x32, 50}, WordCase{"MinusTen", 0xFF, 0xF6, -10},
                                           WordCase{"Largest", 0x7F, 0xFF, 32767},
                                           WordCase{"MostNegative", 0x80, 0x00, -32768}),
                         [](const ::testing::TestParamInfo<WordCase>& param) { return std::string(param.param.name); });

// Only an address of one controller goes out as one: the low byte of 0, 256 or -256 would reach
// every controller, that of 257 controller 1. The line's controller answers at that low byte, so a
// request that got out would be answered and the call would succeed.
class RefusedSlaveAddress : public ::testing::TestWithParam<int> {};

TEST_P(RefusedSlaveAddress, NothingOnTheWire)
{
    const int slave = GetParam();
    Line line({}, answeredBy(std::make_shared<RegisterDevice>(slave)));
    ASSERT_TRUE(line.bus->connect());
    const std::string detail = "Value out of range: slave " + std::to_string(slave) + " (1 to 247)";
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"shared-bus client", [&] { Zentravo_p_rtu_Servo servo(line.bus, slave); }},
        {"Bus::readHoldingRegisters", [&] { line.bus->readHoldingRegisters(slave, 0x0418, 2); }},
        {"Bus::writeSingleRegister", [&] { line.bus->writeSingleRegister(slave, 0x0104, 50); }},
        {"Bus::writeMultipleRegisters", [&] { line.bus->writeMultipleRegisters(slave, 0x0102, {0, 9000}); }},
    };
    for (const auto& call : calls) {
        const zentravo::Error error = errorOf(call.second);
        EXPECT_EQ(error.code(), Errc::valueOutOfRange) << call.first;
        EXPECT_EQ(error.what(), clientError(detail)) << call.first;
    }
    EXPECT_TRUE(line.sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSlaveAddress, ::testing::Values(0, 248, 256, -256, 257),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return (param.param < 0 ? "Minus" : "") + std::to_string(std::abs(param.param));
                         });

TEST(SlaveAddress, FirstAndLastAreSentAsGiven)
{
    for (const int slave : {1, 247}) {
        SCOPED_TRACE(slave);
        auto device = std::make_shared<RegisterDevice>(slave);
        device->set(0x041A, 7);
        Line line({}, answeredBy(device));
        Sink sink;
        Client client(line, sink, slave);
        ASSERT_TRUE(client.connected);
        EXPECT_EQ(client.servo.readSpeed(), 7);
        line.bus->writeSingleRegister(slave, 0x0104, 50);
        line.bus->writeMultipleRegisters(slave, 0x0102, {0, 9000});
        EXPECT_EQ(line.bus->readHoldingRegisters(slave, 0x0102, 3), (RegisterValues{0, 9000, 50}));
        const std::vector<Bytes> sent = line.sent();
        ASSERT_EQ(sent.size(), 4u);
        for (const Bytes& frame : sent) {
            EXPECT_EQ(frame.front(), slave);
        }
    }
}
