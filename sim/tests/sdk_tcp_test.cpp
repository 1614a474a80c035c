// The SDK's TCP transports against the simulator's TCP modes, in one process: tcp:// against
// RTU over TCP, mbtcp:// against Modbus TCP, on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"
#include "zentravo/transports.h"
#include "zentravo/sim/server.h"

using namespace zentravo::sim;
using std::chrono::milliseconds;

namespace {

class LogLines {
public:
    LogSink sink()
    {
        return [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    int count(const std::string& text) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& line : lines_) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct Mode {
    const char* scheme;
    TcpFraming framing;
    // The request the simulator logs for slave 2's speed read, after its header if any.
    const char* speedRead;
};

// Names the mode in test output.
void PrintTo(const Mode& mode, std::ostream* os)
{
    *os << mode.scheme;
}

class SdkOverTcp : public testing::TestWithParam<Mode> {};

}  // namespace

// Two slaves behind one listener: each its own registers, a broadcast for both, a motion through
// the controller class, an address nobody answers, then the bus goes on.
TEST_P(SdkOverTcp, TwoSlavesBehindOneGateway)
{
    const Mode& mode = GetParam();
    ServerSettings settings;
    settings.addresses = {1, 2};
    LogLines log;
    BackgroundSimulator sim(mode.framing, settings, log.sink());
    const std::shared_ptr<zentravo::Bus> bus = zentravo::Bus::open(mode.scheme + sim.path(), {}, 0.2);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;

    bus->writeSingleRegister(2, 0x0104, 42);
    EXPECT_EQ(bus->readHoldingRegisters(2, 0x0104, 1), (RegisterValues{42}));
    EXPECT_EQ(bus->readHoldingRegisters(1, 0x0104, 1), (RegisterValues{0}));
    bus->broadcastWriteSingleRegister(0x0105, 30);
    EXPECT_EQ(bus->readHoldingRegisters(1, 0x0105, 1), (RegisterValues{30}));
    EXPECT_EQ(bus->readHoldingRegisters(2, 0x0105, 1), (RegisterValues{30}));
    EXPECT_EQ(log.count(" -- broadcast, not answered"), 1);
    EXPECT_EQ(log.count(std::string(" request ") + mode.speedRead), 1);

    Zentravo_p_rtu_Servo servo(bus, 2);
    servo.setOutput([](zentravo::Channel, const std::string&) {});
    servo.moveTo(500, 100, 25, 60, 60, true);
    std::this_thread::sleep_for(milliseconds(150));  // 500 units at full speed take 50 ms
    EXPECT_EQ(servo.readPosition(), 500);
    EXPECT_EQ(bus->readHoldingRegisters(1, 0x0418, 2), (RegisterValues{0, 0}));

    try {
        bus->readHoldingRegisters(3, 0x0418, 2);
        ADD_FAILURE() << "slave 3 answered";
    } catch (const zentravo::Error& error) {
        EXPECT_EQ(error.code(), zentravo::Errc::timeout) << error.what();
    }
    EXPECT_EQ(bus->readHoldingRegisters(2, 0x0418, 2), (RegisterValues{0, 500}));
}

// --hangup-after: the transaction in progress fails at once, not by its timeout.
TEST_P(SdkOverTcp, HangupFailsTheTransactionAtOnce)
{
    ServerSettings settings;
    settings.faults.hangupAfter = 1;
    BackgroundSimulator sim(GetParam().framing, settings);
    const std::shared_ptr<zentravo::Bus> bus = zentravo::Bus::open(GetParam().scheme + sim.path(), {}, 1.0);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    EXPECT_EQ(bus->readHoldingRegisters(1, 0x0418, 2), (RegisterValues{0, 0}));
    const auto start = std::chrono::steady_clock::now();
    try {
        bus->readHoldingRegisters(1, 0x0418, 2);
        ADD_FAILURE() << "answered after the hang-up";
    } catch (const zentravo::Error& error) {
        EXPECT_EQ(error.code(), zentravo::Errc::readFailed) << error.what();
    }
    // A timeout would take 10 ms x 256 + 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

INSTANTIATE_TEST_SUITE_P(Modes, SdkOverTcp,
                         testing::Values(Mode{"tcp://", TcpFraming::rtu, "02 03 01 04 00 01 C4 04"},
                                         Mode{"mbtcp://", TcpFraming::mbap, "00 02 00 00 00 06 02 03 01 04 00 01"}),
                         [](const testing::TestParamInfo<Mode>& param) {
                             return std::string(param.param.framing == TcpFraming::mbap ? "mbtcp" : "tcp");
                         });
