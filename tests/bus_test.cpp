// The bus on the in-memory transport: Modbus TCP framing with its transaction ids, broadcast
// writes, and the gap a line needs between a reply and the next request. No OS calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"
#include "zentravo/memory_transport.h"
#include "zentravo/transports.h"

#include "memory_line.h"

namespace {

using zentravo::Errc;
using zentravo::MemoryTransport;
using Answer = MemoryTransport::Answer;
using Bytes = MemoryTransport::Bytes;
using Ms = std::chrono::milliseconds;
using zt::adu;
using zt::withCrc;

struct Line {
    explicit Line(std::deque<Answer> script, zentravo::Framing framing = zentravo::Framing::rtu)
    {
        auto transport = std::make_unique<MemoryTransport>("mbtcp://127.0.0.1:1502", std::move(script));
        memory = transport.get();
        bus = std::make_shared<zentravo::Bus>(zentravo::Link{std::move(transport), zentravo::makeFramer(framing)}, 0.2);
        EXPECT_TRUE(bus->connect());
    }
    MemoryTransport* memory = nullptr;
    std::shared_ptr<zentravo::Bus> bus;
};

Errc codeOf(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const zentravo::Error& error) {
        return error.code();
    }
    return Errc::none;
}

}  // namespace

TEST(ModbusTcp, RequestsCarryAnMbapHeaderAndAnIdEach)
{
    Line line({Answer::bytes(adu(1, {0x01, 0x03, 0x02, 0x00, 0x32})),
               Answer::bytes(adu(2, {0x01, 0x06, 0x01, 0x08, 0x00, 0x01}))},
              zentravo::Framing::mbap);
    EXPECT_EQ(line.bus->readHoldingRegisters(1, 0x041A, 1), (RegisterValues{0x0032}));
    line.bus->writeSingleRegister(1, 0x0108, 1);
    const std::vector<MemoryTransport::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, adu(1, {0x01, 0x03, 0x04, 0x1A, 0x00, 0x01}));
    EXPECT_EQ(requests[1].bytes, adu(2, {0x01, 0x06, 0x01, 0x08, 0x00, 0x01}));
}

TEST(ModbusTcp, ALateAnswerIsReadPastByItsId)
{
    // The first read's answer comes after it gave up (10 ms x 7 + 200 ms); the second request
    // goes out at once, and the late answer arrives just before the second's own.
    Line line({Answer::bytes(adu(1, {0x01, 0x03, 0x02, 0x00, 0x32}), Ms(320)),
               Answer::bytes(adu(2, {0x01, 0x03, 0x02, 0x00, 0x0C}), Ms(100))},
              zentravo::Framing::mbap);
    EXPECT_EQ(codeOf([&] { line.bus->readHoldingRegisters(1, 0x041A, 1); }), Errc::timeout);
    const auto failed = MemoryTransport::Clock::now();
    EXPECT_EQ(line.bus->readHoldingRegisters(1, 0x041B, 1), (RegisterValues{0x000C}));
    const std::vector<MemoryTransport::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_LT(requests[1].at - failed, Ms(150)) << "no wait for the line to settle: the id tells answers apart";
}

struct BadAdu {
    const char* name;
    Bytes reply;
    Errc code;
};

class ModbusTcpReply : public ::testing::TestWithParam<BadAdu> {};

TEST_P(ModbusTcpReply, Refused)
{
    Line line({Answer::bytes(GetParam().reply)}, zentravo::Framing::mbap);
    EXPECT_EQ(codeOf([&] { line.bus->readHoldingRegisters(1, 0x041A, 1); }), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModbusTcpReply,
    ::testing::Values(
        BadAdu{"Silence", {}, Errc::timeout},
        BadAdu{"HeaderCut", {0x00, 0x01, 0x00}, Errc::responseTooShort},
        BadAdu{"OtherProtocol", adu(1, {0x01, 0x03, 0x02, 0x00, 0x32}, 0x0001), Errc::protocolMismatch},
        // The header promises more than comes.
        BadAdu{"LengthBeyondTheBytes", {0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x01, 0x03, 0x02, 0x00, 0x32},
               Errc::lengthMismatch},
        BadAdu{"LengthZero", {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, Errc::lengthMismatch},
        BadAdu{"OtherUnit", adu(1, {0x02, 0x03, 0x02, 0x00, 0x32}), Errc::slaveMismatch},
        BadAdu{"ByteCountWrong", adu(1, {0x01, 0x03, 0x04, 0x00, 0x32}), Errc::lengthMismatch},
        BadAdu{"Exception", adu(1, {0x01, 0x83, 0x02}), Errc::modbusException}),
    [](const ::testing::TestParamInfo<BadAdu>& param) { return std::string(param.param.name); });

TEST(Broadcast, NothingIsReadAndTheNextRequestWaitsTheTurnaround)
{
    Line line({Answer::silence(), Answer::bytes(withCrc({0x01, 0x03, 0x02, 0x00, 0x01}))});
    const auto start = MemoryTransport::Clock::now();
    line.bus->broadcastWriteSingleRegister(0x0108, 1);
    EXPECT_LT(MemoryTransport::Clock::now() - start, Ms(50)) << "a broadcast reads no reply";
    EXPECT_EQ(line.bus->readHoldingRegisters(1, 0x0108, 1), (RegisterValues{1}));
    const std::vector<MemoryTransport::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, withCrc({0x00, 0x06, 0x01, 0x08, 0x00, 0x01}));
    EXPECT_GE(requests[1].at - requests[0].at, zentravo::Bus::kBroadcastTurnaround);
}

TEST(Broadcast, MultipleWriteToAddressZeroAndItsCountChecked)
{
    Line line({});
    line.bus->broadcastWriteMultipleRegisters(0x0102, {0, 9000});
    EXPECT_EQ(codeOf([&] { line.bus->broadcastWriteMultipleRegisters(0x0102, {}); }), Errc::valueOutOfRange);
    const std::vector<MemoryTransport::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, zentravo::rtu::buildWriteMultipleRegisters(0, 0x0102, {0, 9000}));
}

TEST(Broadcast, RefusedWhenNotConnected)
{
    zentravo::Bus bus(std::make_unique<MemoryTransport>("memory"), 0.2);
    EXPECT_EQ(codeOf([&] { bus.broadcastWriteSingleRegister(0x0108, 1); }), Errc::notConnected);
}

TEST(Broadcast, TwoControllersLoadedThenStartedTogether)
{
    const Bytes loadedOne = withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07});
    const Bytes loadedTwo = withCrc({0x02, 0x10, 0x01, 0x02, 0x00, 0x07});
    Line line({Answer::bytes(loadedOne), Answer::bytes(loadedTwo)});
    Zentravo_p_rtu_Servo one(line.bus, 1);
    Zentravo_p_rtu_Servo two(line.bus, 2);
    std::vector<std::string> lines;
    one.setOutput([&](zentravo::Channel, const std::string& text) { lines.push_back(text); });
    two.setOutput([&](zentravo::Channel, const std::string& text) { lines.push_back(text); });
    one.moveTo(9000, 50, 25, 60, 60, false);
    two.moveTo(4000, 50, 25, 60, 60, false);
    zentravo::triggerTogether(*line.bus);
    const std::vector<MemoryTransport::Request> requests = line.memory->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].bytes[0], 1);
    EXPECT_EQ(requests[0].bytes[requests[0].bytes.size() - 4], 0x00) << "loaded without the trigger";
    EXPECT_EQ(requests[0].bytes[requests[0].bytes.size() - 3], 0x00);
    EXPECT_EQ(requests[1].bytes[0], 2);
    EXPECT_EQ(requests[2].bytes, withCrc({0x00, 0x06, 0x01, 0x08, 0x00, 0x01}));
    EXPECT_TRUE(lines.empty()) << "no trigger line for a block loaded without its trigger";
}

// The frame silence counts from the reply's last byte: after a reply that length framing ended
// there it is waited; after one the 50 ms gap ended it has passed already.
TEST(FrameSilence, KeptAfterALengthFramedReplyOnly)
{
    const Bytes speed = withCrc({0x01, 0x03, 0x02, 0x00, 0x32});
    for (const bool lengthFraming : {true, false}) {
        Line line({Answer::bytes(speed), Answer::bytes(speed)});
        line.memory->setFrameSilence(Ms(200));
        line.bus->setLengthFraming(lengthFraming);
        line.bus->readHoldingRegisters(1, 0x041A, 1);
        line.bus->readHoldingRegisters(1, 0x041A, 1);
        const std::vector<MemoryTransport::Request> requests = line.memory->requests();
        ASSERT_EQ(requests.size(), 2u);
        ASSERT_EQ(line.memory->chunkTimes(0).size(), 1u);
        const auto gap = requests[1].at - line.memory->chunkTimes(0)[0];
        if (lengthFraming) {
            EXPECT_GE(gap, Ms(200));
        } else {
            EXPECT_LT(gap, Ms(200)) << "the 50 ms gap that ended the read is silence enough";
        }
    }
}

// The silence of LineSettings is the serial transport's, at the line's speed; a TCP stream has
// none whatever the setting.
TEST(FrameSilence, AsTheLineSettingsSayAtEachSpeed)
{
    using zentravo::FrameSilence;
    const struct {
        const char* port;
        int baud;
        FrameSilence rule;
        std::chrono::nanoseconds silence;
    } cases[] = {
        {"COM3", 115200, FrameSilence::fixed, std::chrono::microseconds(1750)},
        {"COM3", 115200, FrameSilence::characters, std::chrono::nanoseconds(303'819)},
        {"COM3", 115200, FrameSilence::none, std::chrono::nanoseconds(0)},
        {"COM3", 19200, FrameSilence::fixed, std::chrono::nanoseconds(1'822'916)},
        {"COM3", 19200, FrameSilence::characters, std::chrono::nanoseconds(1'822'916)},
        {"COM3", 9600, FrameSilence::none, std::chrono::nanoseconds(0)},
        {"tcp://127.0.0.1:1502", 115200, FrameSilence::fixed, std::chrono::nanoseconds(0)},
    };
    for (const auto& c : cases) {
        zentravo::LineSettings settings;
        settings.baudRate = c.baud;
        settings.frameSilence = c.rule;
        EXPECT_EQ(zentravo::makeTransport(c.port, settings, 1.0).transport->frameSilence(), c.silence)
            << c.port << " at " << c.baud << " bit/s, rule " << static_cast<int>(c.rule);
    }
}

// Each connect's outcome comes back to its caller: a step that fails, and a success that clears
// what the caller's failure held before.
TEST(BusConnect, ReturnsItsOwnFailure)
{
    const struct {
        Errc step;
        unsigned long osError;
        bool timeoutsFail;
        const char* message;
    } cases[] = {
        {Errc::openFailed, 2, false, "Error opening serial port: COM7 (Error: 2)"},
        {Errc::getStateFailed, 0, false, "Error getting serial state"},
        {Errc::setStateFailed, 0, false, "Error setting serial state"},
        {Errc::none, 0, true, "Error setting serial timeouts"},
    };
    for (const auto& c : cases) {
        auto transport = std::make_unique<MemoryTransport>("COM7");
        MemoryTransport* const memory = transport.get();
        zentravo::Bus bus(std::move(transport), 0.2);
        memory->failOpen(c.step, c.osError);
        memory->failSetTimeouts(c.timeoutsFail);
        zentravo::ConnectFailure failure;
        EXPECT_FALSE(bus.connect(failure)) << c.message;
        EXPECT_EQ(failure.code, c.timeoutsFail ? Errc::setTimeoutsFailed : c.step);
        EXPECT_EQ(failure.osError, c.osError);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_FALSE(bus.isConnected());

        // Another caller's connect succeeds; the first caller's failure is still its own.
        memory->failOpen(Errc::none);
        memory->failSetTimeouts(false);
        EXPECT_TRUE(bus.connect());
        EXPECT_EQ(failure.message, c.message);

        zentravo::ConnectFailure stale = failure;
        EXPECT_TRUE(bus.connect(stale)) << "already open";
        EXPECT_EQ(stale.code, Errc::none);
        EXPECT_EQ(stale.message, "");
        bus.disconnect();
        stale = failure;
        EXPECT_TRUE(bus.connect(stale));
        EXPECT_EQ(stale.code, Errc::none);
        EXPECT_EQ(stale.osError, 0u);
        EXPECT_EQ(stale.message, "");
    }
}

namespace {

// A line whose reader a busy machine wakes late: the answer's bytes are all there once the
// request is written, but the first read returns only after `late`, past the reply's limit.
class LateWakingLine : public zentravo::Transport {
public:
    LateWakingLine(Bytes answer, Ms late) : answer_(std::move(answer)), late_(late) {}

    const std::string& name() const override { return name_; }
    zentravo::OpenResult open() override
    {
        open_ = true;
        return {};
    }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool setTimeouts(const zentravo::Timeouts&) override { return open_; }
    bool setLowLatency(bool) override { return false; }
    void purge() override { arrived_.clear(); }
    zentravo::Transfer write(const std::uint8_t*, std::size_t size) override
    {
        arrived_.insert(arrived_.end(), answer_.begin(), answer_.end());
        return {true, size};
    }
    zentravo::Transfer read(std::uint8_t* buffer, std::size_t size) override
    {
        if (std::exchange(firstRead_, false)) {
            std::this_thread::sleep_for(late_);
        }
        const std::size_t count = std::min(size, arrived_.size());
        std::copy_n(arrived_.begin(), count, buffer);
        arrived_.erase(arrived_.begin(), arrived_.begin() + static_cast<std::ptrdiff_t>(count));
        return {true, count};
    }
    std::size_t unread() const { return arrived_.size(); }

private:
    std::string name_ = "late";
    Bytes answer_;
    Ms late_;
    Bytes arrived_;
    bool open_ = false;
    bool firstRead_ = true;
};

struct LateWakeCase {
    const char* name;
    zentravo::Framing framing;
    Bytes answer;
    Errc code;  // Errc::none: the reply is read
};

class LateWake : public ::testing::TestWithParam<LateWakeCase> {};

Bytes joined(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

// Bytes that arrived within the limit are taken even by a read that starts after it, so that
// a late wake-up costs neither the reply nor the stream's step: nothing is left half read.
TEST_P(LateWake, WhatArrivedInTimeIsReadWhole)
{
    const LateWakeCase& c = GetParam();
    // The whole reply is due within 10 ms x its bytes + the 0.1 s base; the reader wakes later.
    auto transport = std::make_unique<LateWakingLine>(c.answer, Ms(400));
    LateWakingLine* const line = transport.get();
    zentravo::Bus bus(zentravo::Link{std::move(transport), zentravo::makeFramer(c.framing)}, 0.1);
    ASSERT_TRUE(bus.connect());
    RegisterValues values;
    EXPECT_EQ(codeOf([&] { values = bus.readHoldingRegisters(1, 0x041A, 1); }), c.code);
    if (c.code == Errc::none) {
        EXPECT_EQ(values, (RegisterValues{0x0032}));
    }
    EXPECT_EQ(line->unread(), 0u) << "bytes left for the next transaction";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateWake,
    ::testing::Values(
        LateWakeCase{"RtuReply", zentravo::Framing::rtu, withCrc({0x01, 0x03, 0x02, 0x00, 0x32}), Errc::none},
        // The answer to an earlier transaction, then this one's.
        LateWakeCase{"MbapOldAnswerThenReply", zentravo::Framing::mbap,
                     joined(adu(0, {0x01, 0x03, 0x02, 0x00, 0x0C}), adu(1, {0x01, 0x03, 0x02, 0x00, 0x32})),
                     Errc::none},
        // Only an old answer: read past whole, and this one's silence is a timeout.
        LateWakeCase{"MbapOldAnswerOnly", zentravo::Framing::mbap, adu(0, {0x01, 0x03, 0x02, 0x00, 0x0C}),
                     Errc::timeout}),
    [](const ::testing::TestParamInfo<LateWakeCase>& param) { return std::string(param.param.name); });
