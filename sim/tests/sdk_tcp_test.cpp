// The SDK's TCP transports against the simulator's TCP modes, in one process: tcp:// against
// RTU over TCP, mbtcp:// against Modbus TCP, on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

#include "capture.h"

using namespace zentravo::sim;
using std::chrono::milliseconds;

namespace {

// Runs the servo SDK over a real loopback TCP connection against a simulator in the same process,
// each test once with RTU frames and once with Modbus TCP. A test starts a BackgroundSimulator,
// opens a Bus on the scheme plus the simulator's address, and talks through the bus or through
// servo objects that share it. One ordered table of operations serves three tests: normal replies,
// forced exceptions and an address nobody serves. Its entries build on the registers and motion
// left by the ones before, so their checks hold only when the table runs in order from a fresh
// simulator.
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

using Servo = Zentravo_p_rtu_Servo;
using Values = std::vector<long long>;

// The seven words at 0x0102 to 0x0108: target position high and low, speed, force, motion
// parameters A and B, trigger. It reads raw registers, so a setter is checked against what the
// slave stores and not against the SDK's own decoding.
RegisterValues motionBlock(Servo& servo)
{
    return servo.readHoldingRegisters(0x0102, 7);
}

// The four words at 0x0418 to 0x041B: actual position high and low, speed, current. All four are 0
// for a slave that has not moved.
RegisterValues reported(Servo& servo)
{
    return servo.readHoldingRegisters(0x0418, 4);
}

// Polls until the position is `target` or a generous deadline passes; the last position read.
std::int32_t positionWhenThere(Servo& servo, std::int32_t target)
{
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::int32_t position = servo.readPosition();
    while (position != target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
        position = servo.readPosition();
    }
    // After a missed deadline this is wherever the slave stood, so the caller's EXPECT_EQ prints
    // that position instead of a bare failure.
    return position;
}

// One SDK operation by the client of slave 1, in the order the table runs them: `run` does it
// and returns what it read (nothing for a write); `check` looks at what the simulator's slaves 1
// (`own`) and 2 (`other`) hold afterwards, and at what was read.
struct Operation {
    const char* name;
    // Decides what a failing slave must cause: a broadcast has to return normally, the other two
    // have to throw, and a read carries its own detail text for an exception reply.
    enum Kind { write, read, broadcast } kind;
    // Failure is reported by throwing zentravo::Error. Values holds long long so that signed
    // positions such as -1000 and register words up to 65535 fit the same list.
    std::function<Values(Servo& own)> run;
    // Relies on all earlier entries having taken effect, so the exception and timeout tests call
    // `run` alone.
    std::function<void(Servo& own, Servo& other, const Values& got)> check;
};

// To insert, remove or reorder an entry, update the expected blocks after it: the force of 44 set
// by setForce, for example, is still expected by readRegister several entries later.
std::vector<Operation> everyOperation()
{
    // Moving at 20 % from 0 to 3000 takes 1.5 s: the reads under way see the motion.
    const auto underWay = [](long long position) { return position > 0 && position < 3000; };
    return {
        {"moveTo without trigger", Operation::write,
         [](Servo& own) {
             own.moveTo(-70000, 30, 40, 5, 6, false);
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) {
             // The position is a 32-bit two's complement number, high word first: -70000 is
             // 0xFFFEEE90, hence 0xFFFE and 0xEE90. The last word stays 0 because no trigger was
             // asked for.
             EXPECT_EQ(motionBlock(own), (RegisterValues{0xFFFE, 0xEE90, 30, 40, 5, 6, 0}));
             // Gives a wrongly started motion time to show: at 30 % it would be some 300 units
             // away by then.
             std::this_thread::sleep_for(milliseconds(100));
             EXPECT_EQ(reported(own), (RegisterValues{0, 0, 0, 0})) << "moved without the trigger";
         }},
        {"setTargetPosition", Operation::write,
         [](Servo& own) {
             // Both position words must be rewritten: the high word goes from 0xFFFE to 0, and a
             // write of the low word alone would leave a negative target.
             own.setTargetPosition(3000);
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) { EXPECT_EQ(motionBlock(own), (RegisterValues{0, 3000, 30, 40, 5, 6, 0})); }},
        {"setSpeed", Operation::write,
         [](Servo& own) {
             own.setSpeed(20);
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) { EXPECT_EQ(motionBlock(own), (RegisterValues{0, 3000, 20, 40, 5, 6, 0})); }},
        {"setForce", Operation::write,
         [](Servo& own) {
             own.setForce(44);
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) { EXPECT_EQ(motionBlock(own), (RegisterValues{0, 3000, 20, 44, 5, 6, 0})); }},
        {"setMotionParamA", Operation::write,
         [](Servo& own) {
             // A negative value goes out as its 16-bit two's complement: 65536 - 3 = 65533 =
             // 0xFFFD.
             own.setMotionParamA(-3);
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) {
             EXPECT_EQ(motionBlock(own), (RegisterValues{0, 3000, 20, 44, 0xFFFD, 6, 0}));
         }},
        {"setMotionParamB", Operation::write,
         [](Servo& own) {
             // The top of the unsigned range; with the -3 above, the parameters are tried both as
             // signed and as unsigned words.
             own.setMotionParamB(65535);
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) {
             EXPECT_EQ(motionBlock(own), (RegisterValues{0, 3000, 20, 44, 0xFFFD, 0xFFFF, 0}));
         }},
        {"writeSingleRegister", Operation::write,
         [](Servo& own) {
             own.writeSingleRegister(0x0106, 21);
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) {
             EXPECT_EQ(motionBlock(own), (RegisterValues{0, 3000, 20, 44, 21, 0xFFFF, 0}));
         }},
        {"writeMultipleRegisters", Operation::write,
         [](Servo& own) {
             // Two words from 0x0106 land in 0x0106 and 0x0107, replacing 21 and 0xFFFF and
             // leaving the trigger word after them alone.
             own.writeMultipleRegisters(0x0106, {7, 8});
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) { EXPECT_EQ(motionBlock(own), (RegisterValues{0, 3000, 20, 44, 7, 8, 0})); }},
        {"readHoldingRegisters", Operation::read,
         [](Servo& own) {
             const RegisterValues words = own.readHoldingRegisters(0x0102, 7);
             return Values(words.begin(), words.end());
         },
         [](Servo&, Servo&, const Values& got) { EXPECT_EQ(got, (Values{0, 3000, 20, 44, 7, 8, 0})); }},
        {"readRegister", Operation::read, [](Servo& own) { return Values{own.readRegister(0x0105)}; },
         [](Servo&, Servo&, const Values& got) { EXPECT_EQ(got, (Values{44})); }},
        {"triggerMotion", Operation::write,
         [](Servo& own) {
             // Starts the motion put together by the setters above: to 3000 at speed 20 with force
             // 44. The next four reads must all fall within its 1.5 s.
             own.triggerMotion();
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) {
             EXPECT_EQ(own.readRegister(0x0108), 0) << "the trigger word reads back 0";
             std::this_thread::sleep_for(milliseconds(50));
             // The speed word is the sign of motion here; after 50 ms the slave has covered only
             // about 100 of the 3000 units.
             const RegisterValues words = reported(own);
             EXPECT_EQ(words[2], 20) << "not moving";
         }},
        {"readSpeed", Operation::read, [](Servo& own) { return Values{own.readSpeed()}; },
         [](Servo&, Servo&, const Values& got) { EXPECT_EQ(got, (Values{20})); }},
        {"readCurrent", Operation::read, [](Servo& own) { return Values{own.readCurrent()}; },
         [](Servo&, Servo&, const Values& got) { EXPECT_EQ(got, (Values{22})); }},
        {"readPosition", Operation::read, [](Servo& own) { return Values{own.readPosition()}; },
         [underWay](Servo&, Servo&, const Values& got) { EXPECT_TRUE(underWay(got.at(0))) << got.at(0); }},
        {"readStatus", Operation::read,
         [](Servo& own) {
             const zentravo::Status status = own.readStatus();
             return Values{status.position, status.speed, status.current};
         },
         [underWay](Servo& own, Servo&, const Values& got) {
             EXPECT_TRUE(underWay(got.at(0))) << got.at(0);
             EXPECT_EQ(got.at(1), 20);
             EXPECT_EQ(got.at(2), 22);
             // Waits for the motion to end, so that the next entry starts from rest at 3000. Once
             // there, the speed and current words must be back at 0.
             EXPECT_EQ(positionWhenThere(own, 3000), 3000);
             EXPECT_EQ(reported(own), (RegisterValues{0, 3000, 0, 0}));
         }},
        {"moveTo with trigger", Operation::write,
         [](Servo& own) {
             own.moveTo(-1000, 100, 30, 1, 2, true);
             return Values{};
         },
         [](Servo& own, Servo&, const Values&) {
             // -1000 is 0xFFFFFC18, split into 0xFFFF and 0xFC18. The trigger word reads 0
             // although this move was triggered.
             EXPECT_EQ(motionBlock(own), (RegisterValues{0xFFFF, 0xFC18, 100, 30, 1, 2, 0}));
             EXPECT_EQ(positionWhenThere(own, -1000), -1000);
         }},
        {"broadcastWriteSingleRegister", Operation::broadcast,
         [](Servo& own) {
             own.bus()->broadcastWriteSingleRegister(0x0107, 99);
             return Values{};
         },
         [](Servo& own, Servo& other, const Values&) {
             EXPECT_EQ(motionBlock(own), (RegisterValues{0xFFFF, 0xFC18, 100, 30, 1, 99, 0}));
             // Slave 2 has had no write before this one, so just the broadcast word differs from
             // 0.
             EXPECT_EQ(motionBlock(other), (RegisterValues{0, 0, 0, 0, 0, 99, 0}));
         }},
        {"broadcastWriteMultipleRegisters", Operation::broadcast,
         [](Servo& own) {
             // The final 0 is the trigger word: both slaves load the target 600 but stay where
             // they are until triggerTogether.
             own.bus()->broadcastWriteMultipleRegisters(0x0102, {0, 600, 100, 25, 60, 60, 0});
             return Values{};
         },
         [](Servo& own, Servo& other, const Values&) {
             EXPECT_EQ(motionBlock(own), (RegisterValues{0, 600, 100, 25, 60, 60, 0}));
             EXPECT_EQ(motionBlock(other), (RegisterValues{0, 600, 100, 25, 60, 60, 0}));
             // At full speed 100 ms would carry slave 2 all the way to 600, so a start without the
             // trigger could not go unnoticed.
             std::this_thread::sleep_for(milliseconds(100));
             EXPECT_EQ(own.readPosition(), -1000) << "moved without the trigger";
             EXPECT_EQ(other.readPosition(), 0) << "moved without the trigger";
         }},
        {"triggerTogether", Operation::broadcast,
         [](Servo& own) {
             zentravo::triggerTogether(*own.bus());
             return Values{};
         },
         [](Servo& own, Servo& other, const Values&) {
             // The two start from different places, -1000 and 0, and so arrive at different times;
             // each is polled on its own.
             EXPECT_EQ(positionWhenThere(own, 600), 600);
             EXPECT_EQ(positionWhenThere(other, 600), 600);
         }},
    };
}

// Collects a client's console lines.
struct Lines {
    std::vector<std::string> lines;
    zentravo::LineSink sink()
    {
        // The sink keeps a pointer to this object, which must stay in place for as long as a servo
        // may print through it. The channel is dropped, so all lines share one list.
        return [this](zentravo::Channel, const std::string& line) { lines.push_back(line); };
    }
};

}  // namespace

// Two slaves behind one listener: each its own registers, a broadcast for both, a motion through
// the controller class, an address nobody answers, then the bus goes on.
TEST_P(SdkOverTcp, TwoSlavesBehindOneGateway)
{
    const Mode& mode = GetParam();
    ServerSettings settings;
    settings.addresses = {1, 2};
    // Declared before the simulator and therefore destroyed after it, since the simulator logs
    // through its sink.
    zt::LogLines log;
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
    // Exactly one, so a repeated request would show. The Modbus TCP text contains transaction id
    // 2, which holds because the read is the second request on this connection, after the write.
    EXPECT_EQ(log.count(std::string(" request ") + mode.speedRead), 1);

    Zentravo_p_rtu_Servo servo(bus, 2);
    // Discards the line that a triggered moveTo prints.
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
    // The timeout must not leave the connection unusable or shift later replies: the next read
    // gets slave 2's own answer, 500 in the low word.
    EXPECT_EQ(bus->readHoldingRegisters(2, 0x0418, 2), (RegisterValues{0, 500}));
}

// --hangup-after: the transaction in progress fails at once, not by its timeout.
TEST_P(SdkOverTcp, HangupFailsTheTransactionAtOnce)
{
    ServerSettings settings;
    // One request is answered; the second one makes the simulator drop the connection.
    settings.faults.hangupAfter = 1;
    BackgroundSimulator sim(GetParam().framing, settings);
    const std::shared_ptr<zentravo::Bus> bus = zentravo::Bus::open(GetParam().scheme + sim.path(), {}, 1.0);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    EXPECT_EQ(bus->readHoldingRegisters(1, 0x0418, 2), (RegisterValues{0, 0}));
    // Started after the first read, so that connecting and the good transaction do not count.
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

// Every operation of the SDK reaches its own slave behind the gateway and reads back what the
// simulator holds; slave 2 sees nothing of it but the broadcasts.
TEST_P(SdkOverTcp, EveryOperationReachesItsSlave)
{
    ServerSettings settings;
    settings.addresses = {1, 2};
    BackgroundSimulator sim(GetParam().framing, settings);
    const std::shared_ptr<zentravo::Bus> bus = zentravo::Bus::open(GetParam().scheme + sim.path(), {}, 0.5);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    Servo own(bus, 1);
    Servo other(bus, 2);
    Lines console;
    own.setOutput(console.sink());
    bool broadcastSeen = false;
    for (const Operation& operation : everyOperation()) {
        SCOPED_TRACE(operation.name);
        Values got;
        try {
            got = operation.run(own);
        } catch (const zentravo::Error& error) {
            ADD_FAILURE() << error.what();
            // The check would only repeat the failure, as it expects the effect of the operation
            // that has just thrown.
            continue;
        }
        // Outside the try block: an error thrown by a read inside the check ends the test instead
        // of being booked on the operation.
        operation.check(own, other, got);
        // Set before slave 2 is inspected, because the first broadcast already changes its
        // registers. The broadcasts come last in the table, so the entries before them are all
        // covered.
        broadcastSeen = broadcastSeen || operation.kind == Operation::broadcast;
        if (!broadcastSeen) {
            EXPECT_EQ(motionBlock(other), (RegisterValues{0, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(reported(other), (RegisterValues{0, 0, 0, 0}));
        }
    }
    // A single line for the whole table: of all entries just the triggered moveTo prints, and the
    // check's exact text includes its position, speed and force.
    EXPECT_EQ(console.lines, (std::vector<std::string>{"已触发运动到位置 -1000，速度 100%，力 30%"}));
}

// --exception: every answered operation fails with the slave's exception code, a read with the
// length text; broadcasts get no answer, so they cannot fail; moveTo prints no trigger line.
TEST_P(SdkOverTcp, EveryOperationGetsTheException)
{
    ServerSettings settings;
    settings.slave.forcedException = 4;
    BackgroundSimulator sim(GetParam().framing, settings);
    const std::shared_ptr<zentravo::Bus> bus = zentravo::Bus::open(GetParam().scheme + sim.path(), {}, 0.5);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    Servo own(bus, 1);
    Lines console;
    own.setOutput(console.sink());
    for (const Operation& operation : everyOperation()) {
        SCOPED_TRACE(operation.name);
        try {
            operation.run(own);
            // Reached only when nothing was thrown, which is right for a broadcast alone; the
            // catch block asserts the reverse.
            EXPECT_EQ(operation.kind, Operation::broadcast) << "no exception";
        } catch (const zentravo::Error& error) {
            EXPECT_NE(operation.kind, Operation::broadcast) << error.what();
            EXPECT_EQ(error.code(), zentravo::Errc::modbusException) << error.what();
            EXPECT_EQ(error.exceptionCode(), 4) << error.what();
            // Reads and writes agree on the error code and exception code and differ in this text
            // alone.
            EXPECT_EQ(error.detail(),
                      operation.kind == Operation::read ? "Response data length mismatch" : "Modbus exception (code 4)");
        }
    }
    // front() is evaluated only when the expectation fails, and then the list has at least one
    // line; on an empty list it would be undefined.
    EXPECT_TRUE(console.lines.empty()) << console.lines.front();
}

// An address nobody behind the gateway serves: every answered operation times out, and the bus
// goes on with a slave that is there.
TEST_P(SdkOverTcp, EveryOperationTimesOutForAnAddressNobodyServes)
{
    ServerSettings settings;
    settings.addresses = {1, 2};
    BackgroundSimulator sim(GetParam().framing, settings);
    // Each answered operation waits out its full timeout here, so a short base keeps the run
    // through the table quick.
    const std::shared_ptr<zentravo::Bus> bus = zentravo::Bus::open(GetParam().scheme + sim.path(), {}, 0.05);
    // A silent slave is then given up after 20 ms + the timeout base on tcp:// as well.
    bus->setLengthFraming(true);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    Servo absent(bus, 3);
    Lines console;
    absent.setOutput(console.sink());
    for (const Operation& operation : everyOperation()) {
        SCOPED_TRACE(operation.name);
        try {
            operation.run(absent);
            EXPECT_EQ(operation.kind, Operation::broadcast) << "answered";
        } catch (const zentravo::Error& error) {
            EXPECT_NE(operation.kind, Operation::broadcast) << error.what();
            EXPECT_EQ(error.code(), zentravo::Errc::timeout) << error.what();
            EXPECT_EQ(error.detail(), "Read timeout (no data)");
        }
    }
    EXPECT_TRUE(console.lines.empty()) << console.lines.front();
    Servo present(bus, 1);
    // The 100 is the third word of broadcastWriteMultipleRegisters, written from 0x0102 and so
    // landing in 0x0104. Slave 1 was never addressed directly and would otherwise still hold 0.
    EXPECT_EQ(present.readHoldingRegisters(0x0104, 1), (RegisterValues{100})) << "the broadcasts reached slave 1";
}

INSTANTIATE_TEST_SUITE_P(Modes, SdkOverTcp,
                         testing::Values(Mode{"tcp://", TcpFraming::rtu, "02 03 01 04 00 01 C4 04"},
                                         Mode{"mbtcp://", TcpFraming::mbap, "00 02 00 00 00 06 02 03 01 04 00 01"}),
                         [](const testing::TestParamInfo<Mode>& param) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the scheme with its "://" cannot serve as one.
                             return std::string(param.param.framing == TcpFraming::mbap ? "mbtcp" : "tcp");
                         });
