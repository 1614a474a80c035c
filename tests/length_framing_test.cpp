// Length framing: the reply's own length ends it, replies of other shapes still end by the
// line's silence, and every check stays. A scripted controller on a pseudo-terminal answers.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/modbus_rtu.h"
#include "memory_line.h"
#include "serial/serial_port.h"

namespace rtu = zentravo::rtu;
using Clock = std::chrono::steady_clock;
using zt::clientError;
using zt::messageOf;
using zt::withCrc;

namespace {

struct LengthCase {
    const char* name;
    ModbusFrame request;
    std::uint8_t address;
    std::uint8_t function;
    std::size_t expected;
};

TEST(ExpectedReplyLength, FromRequestAndFirstTwoBytes)
{
    const ModbusFrame read2 = rtu::buildReadHoldingRegisters(1, 0x0418, 2);
    const ModbusFrame write7 = rtu::buildWriteMultipleRegisters(1, 0x0102, RegisterValues(7, 0));
    const ModbusFrame write1 = rtu::buildWriteSingleRegister(1, 0x0108, 1);
    const LengthCase cases[] = {
        {"read of 2", read2, 0x01, 0x03, 9},
        {"read of 1", rtu::buildReadHoldingRegisters(1, 0x041A, 1), 0x01, 0x03, 7},
        {"read of 0", rtu::buildReadHoldingRegisters(1, 0x041A, 0), 0x01, 0x03, 5},
        {"largest read that fits", rtu::buildReadHoldingRegisters(1, 0, 125), 0x01, 0x03, 255},
        {"read too long for a frame", rtu::buildReadHoldingRegisters(1, 0, 126), 0x01, 0x03, 0},
        {"read of all counts", rtu::buildReadHoldingRegisters(1, 0, 0xFFFF), 0x01, 0x03, 0},
        {"write single", write1, 0x01, 0x06, 8},
        {"write multiple", write7, 0x01, 0x10, 8},
        {"exception to a read", read2, 0x01, 0x83, 5},
        {"exception to a write", write7, 0x01, 0x90, 5},
        {"exception to another function", write7, 0x01, 0x83, 0},
        {"other function", read2, 0x01, 0x04, 0},
        {"write reply to a read", read2, 0x01, 0x06, 0},
        {"other station", read2, 0x02, 0x03, 0},
        {"slave address 247", rtu::buildReadHoldingRegisters(247, 0, 2), 247, 0x03, 9},
        {"no request", ModbusFrame{}, 0x01, 0x03, 0},
        {"request cut short", ModbusFrame{0x01, 0x03, 0x04, 0x18, 0x00}, 0x01, 0x03, 0},
    };
    for (const LengthCase& c : cases) {
        EXPECT_EQ(rtu::expectedReplyLength(c.request, c.address, c.function), c.expected) << c.name;
    }
}

// The controller's end of a pseudo-terminal. Each exchange reads one request, then sends the
// scripted reply piece by piece and, if asked, keeps the line busy with noise afterwards: a
// byte every 20 ms for `noiseMs`, so the line is never silent for 50 ms until the noise ends.
class ScriptedLine {
public:
    struct Piece {
        int pauseMs;  // before this piece
        ModbusFrame bytes;
    };

    ScriptedLine()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        path_ = ::ptsname(master_);
    }
    ~ScriptedLine()
    {
        finish();
        ::close(master_);
    }
    ScriptedLine(const ScriptedLine&) = delete;
    ScriptedLine& operator=(const ScriptedLine&) = delete;

    const std::string& path() const { return path_; }

    void answer(std::size_t requestSize, std::vector<Piece> reply, int noiseMs = 0)
    {
        finish();
        request_.clear();
        worker_ = std::thread([this, requestSize, reply = std::move(reply), noiseMs] {
            if (!readRequest(requestSize)) {
                return;
            }
            for (const Piece& piece : reply) {
                std::this_thread::sleep_for(std::chrono::milliseconds(piece.pauseMs));
                send(piece.bytes);
            }
            for (int waited = 0; waited < noiseMs; waited += 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                send({0xFF});  // zeros after a good frame keep its CRC good
            }
        });
    }

    // Waits for the script to end and returns the request it read.
    ModbusFrame finish()
    {
        if (worker_.joinable()) {
            worker_.join();
        }
        return request_;
    }

    // When the script wrote its last bytes; read after finish().
    Clock::time_point lastSent() const { return lastSent_; }

private:
    bool readRequest(std::size_t size)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        std::uint8_t buffer[256];
        while (request_.size() < size && Clock::now() < deadline) {
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0 || !(pfd.revents & POLLIN)) {
                continue;  // nobody has the other end open yet, or nothing sent yet
            }
            const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, size - request_.size()));
            if (n > 0) {
                request_.insert(request_.end(), buffer, buffer + n);
            }
        }
        return request_.size() == size;
    }

    void send(const ModbusFrame& bytes)
    {
        if (!bytes.empty() && ::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::abort();
        }
        lastSent_ = Clock::now();
    }

    int master_ = -1;
    std::string path_;
    ModbusFrame request_;
    Clock::time_point lastSent_{};
    std::thread worker_;
};

const ModbusFrame kPositionReply = withCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28});  // 9000
const ModbusFrame kWriteReply = withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07});


class LengthFraming : public ::testing::Test {
protected:
    void SetUp() override
    {
        client_.setLengthFraming(true);
        ASSERT_TRUE(client_.connect());
    }

    ScriptedLine line_;
    Zentravo_p_rtu_Servo client_{line_.path(), 1, 115200, 0.2};
};

TEST_F(LengthFraming, ReadEndsAtItsLengthWhileTheLineStaysBusy)
{
    line_.answer(8, {{0, kPositionReply}}, 300);
    EXPECT_EQ(client_.readPosition(), 9000);
    EXPECT_EQ(line_.finish(), rtu::buildReadHoldingRegisters(1, 0x0418, 2));
}

TEST_F(LengthFraming, WriteEndsAtEightBytesWhileTheLineStaysBusy)
{
    line_.answer(23, {{0, kWriteReply}}, 300);
    client_.moveTo(9000, 50, 25, 60, 60, true);
    EXPECT_EQ(line_.finish(), rtu::buildWriteMultipleRegisters(1, 0x0102, {0, 9000, 50, 25, 60, 60, 1}));

    line_.answer(8, {{0, withCrc({0x01, 0x06, 0x01, 0x08, 0x00, 0x01})}}, 300);
    client_.triggerMotion();
    EXPECT_EQ(line_.finish(), rtu::buildWriteSingleRegister(1, 0x0108, 1));
}

TEST_F(LengthFraming, ReplyInPiecesIsGatheredWhole)
{
    const ModbusFrame& r = kPositionReply;
    const std::vector<ModbusFrame> splits[] = {
        {{r[0]}, ModbusFrame(r.begin() + 1, r.end())},
        {{r[0], r[1]}, ModbusFrame(r.begin() + 2, r.end())},
        {ModbusFrame(r.begin(), r.begin() + 5), ModbusFrame(r.begin() + 5, r.end())},
        {ModbusFrame(r.begin(), r.begin() + 3), ModbusFrame(r.begin() + 3, r.begin() + 8), {r[8]}},
    };
    for (const auto& pieces : splits) {
        std::vector<ScriptedLine::Piece> script;
        for (const ModbusFrame& piece : pieces) {
            script.push_back({15, piece});
        }
        line_.answer(8, script, 200);
        EXPECT_EQ(client_.readPosition(), 9000) << pieces.size() << " pieces, first " << pieces[0].size();
        line_.finish();
    }
}

struct ReplyCase {
    const char* name;
    bool isRead;
    std::vector<ScriptedLine::Piece> reply;
    int noiseMs;
    std::string error;
};

// Every check of a reply stays: exception replies end at five bytes, replies of other shapes
// are read on to the silence, so that what the checks see is the whole frame.
TEST_F(LengthFraming, EveryReplyCheckStays)
{
    // Longer than the 9 bytes a read of 2 registers calls for, so a cut at 9 fails the CRC.
    const ModbusFrame otherStation = withCrc({0x02, 0x03, 0x08, 0x00, 0x00, 0x23, 0x28, 0x00, 0x32, 0x00, 0x0C});
    const ModbusFrame otherFunction = withCrc({0x01, 0x04, 0x08, 0x00, 0x00, 0x23, 0x28, 0x00, 0x32, 0x00, 0x0C});
    const ModbusFrame badCrc = {0x01, 0x03, 0x04, 0x00, 0x00, 0x23, 0x28, 0x00, 0x00};
    const ReplyCase cases[] = {
        {"exception to a write", false, {{0, withCrc({0x01, 0x90, 0x02})}}, 300, "Modbus exception (code 2)"},
        {"exception to a read", true, {{0, withCrc({0x01, 0x83, 0x02})}}, 300, "Response data length mismatch"},
        {"other station, in two pieces", true, {{0, ModbusFrame(otherStation.begin(), otherStation.begin() + 5)},
                                                {20, ModbusFrame(otherStation.begin() + 5, otherStation.end())}},
         0, "Response slave address mismatch"},
        {"other function, in two pieces", true, {{0, ModbusFrame(otherFunction.begin(), otherFunction.begin() + 5)},
                                                 {20, ModbusFrame(otherFunction.begin() + 5, otherFunction.end())}},
         0, "Response function code mismatch"},
        {"bad CRC", true, {{0, badCrc}}, 300, "CRC Error"},
        {"cut short after six bytes", true, {{0, ModbusFrame(kPositionReply.begin(), kPositionReply.begin() + 6)}}, 0,
         "CRC Error"},
        {"one byte", true, {{0, {0x01}}}, 0, "Response too short"},
        {"silence", true, {}, 0, "Read timeout (no data)"},
    };
    for (const ReplyCase& c : cases) {
        line_.answer(c.isRead ? 8 : 23, c.reply, c.noiseMs);
        const std::string error = messageOf([&] {
            if (c.isRead) {
                client_.readPosition();
            } else {
                client_.moveTo(0, 50, 25, 60, 60, true);
            }
        });
        EXPECT_EQ(error, clientError(c.error)) << c.name;
        line_.finish();
    }
}

TEST_F(LengthFraming, DoesNotWaitForTheSilence)
{
    // Without length framing every transaction lasts at least the 50 ms gap; the fastest of a
    // few must come in well under it even on a loaded machine.
    auto fastest = Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
        line_.answer(8, {{0, kPositionReply}});
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(client_.readPosition(), 9000);
        fastest = std::min(fastest, Clock::now() - start);
        line_.finish();
    }
    EXPECT_LT(fastest, std::chrono::milliseconds(25));
}

TEST_F(LengthFraming, OffAgainReadsToTheSilence)
{
    // Off, the noise after a good reply is part of the one read, so the CRC fails and the read
    // lasts until 50 ms of silence after the noise. The noise comes in the reply's own write: a
    // writer paced by sleeps could be held up for 50 ms on a busy machine, a real silence that
    // would end the read early.
    client_.setLengthFraming(false);
    ModbusFrame noisy = kPositionReply;
    noisy.insert(noisy.end(), 10, 0xFF);
    line_.answer(8, {{0, noisy}});
    EXPECT_EQ(messageOf([&] { client_.readPosition(); }), clientError("CRC Error"));
    const Clock::time_point end = Clock::now();
    line_.finish();
    EXPECT_GE(end - line_.lastSent(), std::chrono::milliseconds(50));
}

TEST(LengthFramingDefault, IsOff)
{
    ScriptedLine line;
    Zentravo_p_rtu_Servo client(line.path(), 1, 115200, 0.2);
    ASSERT_TRUE(client.connect());
    line.answer(8, {{0, kPositionReply}}, 200);
    EXPECT_EQ(messageOf([&] { client.readPosition(); }), clientError("CRC Error"));
    line.finish();
}

TEST(LowLatency, PseudoTerminalHasNoneAndThePortWorksOn)
{
    ScriptedLine line;
    zentravo::serial::Port port;
    unsigned long osError = 0;
    ASSERT_TRUE(port.open(line.path(), osError)) << osError;
    ASSERT_TRUE(port.getState());
    ASSERT_TRUE(port.setState(115200));
    zentravo::serial::Timeouts timeouts;
    timeouts.readIntervalMs = 50;
    timeouts.readTotalConstantMs = 500;
    ASSERT_TRUE(port.setTimeouts(timeouts));
    EXPECT_FALSE(port.setLowLatency(true));
    EXPECT_TRUE(port.setLowLatency(false));  // nothing was changed, so the driver is as found

    const ModbusFrame request = rtu::buildReadHoldingRegisters(1, 0x0418, 2);
    line.answer(8, {{0, kPositionReply}});
    ASSERT_EQ(port.write(request.data(), request.size()).count, request.size());
    std::uint8_t buffer[9] = {};
    const zentravo::serial::Transfer got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(ModbusFrame(buffer, buffer + got.count), kPositionReply);
    EXPECT_EQ(line.finish(), request);
}

}  // namespace
