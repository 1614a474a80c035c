// The client library against the simulated controller, in one process: the simulator serves
// a pseudo-terminal on its own thread and the client opens it as it would open a serial port.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"
#include "zentravo/serial_transport.h"
#include "zentravo/sim/options.h"
#include "zentravo/sim/server.h"

#include "capture.h"
#include "memory_line.h"

using namespace zentravo::sim;
using std::chrono::milliseconds;

namespace {

// Heads the error text in the monitor's output, so only the monitor test needs it; the other tests
// compare detail(), which comes without it.
const std::string kPrefix = "Zentravo_p_rtu_Servo Error: ";


// Polls until the position settles at `target` or a generous deadline passes.
std::vector<std::int32_t> positionsUntil(Zentravo_p_rtu_Servo& servo, std::int32_t target)
{
    // Each reading is kept, the last included, so a caller can check both the path and the end. On
    // a timeout the last element is simply not the target: callers must test back() themselves.
    // The first reading is taken without waiting, so front() and back() have something to return.
    std::vector<std::int32_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        seen.push_back(servo.readPosition());
        if (seen.back() == target) {
            break;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    return seen;
}

}  // namespace

TEST(SdkAgainstSimulator, MotionTravelsToTheTargetAndBack)
{
    // Declared before the simulator, which holds its sink: locals are destroyed in reverse order,
    // so the log outlives the thread that writes to it.
    zt::LogLines log;
    BackgroundSimulator sim({}, log.sink());
    Zentravo_p_rtu_Servo servo(sim.path(), 1, 115200, 1.0);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(servo.readPosition(), 0);
    EXPECT_EQ(servo.readSpeed(), 0);
    EXPECT_EQ(servo.readCurrent(), 0);

    // Speed 50 covers about 5000 units a second, so 9000 units take some 1.8 s. The look after 300
    // ms falls well inside the motion, at about 1500 units.
    servo.moveTo(9000, 50, 25, 60, 60, true);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(servo.readSpeed(), 50);
    // The current under way is half the force in whole numbers: 25 / 2 = 12.
    EXPECT_EQ(servo.readCurrent(), 12);
    const std::vector<std::int32_t> out = positionsUntil(servo, 9000);
    ASSERT_EQ(out.back(), 9000);
    // Some 1.5 s of travel remain when polling starts, and readings are little more than 100 ms
    // apart, so more than three fit in with room for a slow machine.
    EXPECT_GT(out.size(), 3u) << "the position should be seen on its way";
    EXPECT_GT(out.front(), 0);
    // Equal neighbours pass, so this rules out a step backwards but not a repeated reading.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    EXPECT_EQ(servo.readSpeed(), 0);
    EXPECT_EQ(servo.readCurrent(), 0);
    // The block holds the position's high and low words, speed, force, the two motion parameters
    // and the trigger. moveTo sent the trigger as 1; it reads 0 because the simulator clears it
    // once the motion is taken.
    EXPECT_EQ(servo.readHoldingRegisters(0x0102, 7), (RegisterValues{0, 9000, 50, 25, 60, 60, 0}));

    servo.moveTo(0, 50, 25, 60, 60, true);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(servo.readSpeed(), -50);
    const std::vector<std::int32_t> back = positionsUntil(servo, 0);
    ASSERT_EQ(back.back(), 0);
    // Read from the end, the positions must rise, which means they never rose on the way back to
    // 0.
    EXPECT_TRUE(std::is_sorted(back.rbegin(), back.rend()));
    // Slave 01, function 10, start 0102, 0007 registers, 0E = 14 data bytes. Each moveTo must go
    // out as one such write, so the trigger cannot arrive apart from its target; two moves make
    // two lines.
    EXPECT_EQ(log.count(" request 01 10 01 02 00 07 0E "), 2);
}

TEST(SdkAgainstSimulator, SingleFieldSettersAndSignedPositions)
{
    BackgroundSimulator sim;
    Zentravo_p_rtu_Servo servo(sim.path(), 1, 115200, 1.0);
    ASSERT_TRUE(servo.connect());
    servo.setTargetPosition(-100);
    servo.setSpeed(100);
    servo.setForce(40);
    servo.setMotionParamA(7);
    servo.setMotionParamB(8);
    // The position is a 32-bit two's complement value with the high word first: -100 is
    // 0xFFFFFF9C, hence 0xFFFF and 0xFF9C. The last word is still 0 as no trigger was sent.
    EXPECT_EQ(servo.readHoldingRegisters(0x0102, 7), (RegisterValues{0xFFFF, 0xFF9C, 100, 40, 7, 8, 0}));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(servo.readPosition(), 0) << "nothing moves before the trigger";
    servo.triggerMotion();
    EXPECT_EQ(servo.readRegister(0x0108), 0);
    EXPECT_EQ(positionsUntil(servo, -100).back(), -100);

    // A motion loaded without its trigger does not start.
    servo.moveTo(5000, 100, 40, 60, 60, false);
    // At speed 100 a started motion would cover some 2000 units in this time, so an unchanged
    // position shows that none began.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(servo.readPosition(), -100);
}

TEST(SdkAgainstSimulator, ObjectInTheWayHoldsWithHigherCurrent)
{
    ServerSettings settings;
    // The object sits between the start at 0 and the target of 9000, so the motion has to stop
    // short of its target.
    settings.slave.objectAt = 3000;
    BackgroundSimulator sim(settings);
    Zentravo_p_rtu_Servo servo(sim.path(), 1, 115200, 1.0);
    ASSERT_TRUE(servo.connect());
    servo.moveTo(9000, 100, 25, 60, 60, true);
    // Full speed reaches the object after about 300 ms; at 100 ms the motion is still free, and
    // the current read next is the one for moving.
    std::this_thread::sleep_for(milliseconds(100));
    const int moving = servo.readCurrent();
    EXPECT_EQ(positionsUntil(servo, 3000).back(), 3000);
    // A motion that had merely been passing 3000 would be some 2000 units further on by now, so
    // the second reading tells holding from passing.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(servo.readPosition(), 3000);
    EXPECT_EQ(servo.readSpeed(), 0);
    // With a force of 25 the holding current is 50, against 12 while moving. The comparison below
    // keeps the relation checked even if the exact figures are changed.
    EXPECT_EQ(servo.readCurrent(), 50);
    EXPECT_GT(servo.readCurrent(), moving);
}

TEST(SdkAgainstSimulator, ExceptionsForBadAddressesAndQuantities)
{
    BackgroundSimulator sim;
    Zentravo_p_rtu_Servo servo(sim.path(), 1, 115200, 1.0);
    ASSERT_TRUE(servo.connect());
    // An exception reply to a read fails the read's length check.
    EXPECT_EQ(zt::errorOf([&] { servo.readRegister(0x0000); }).detail(), "Response data length mismatch");
    // 0x0418 is where the position is reported, and the slave refuses a write there. Unlike a
    // read, a refused write gives the client the exception code.
    EXPECT_EQ(zt::errorOf([&] { servo.writeSingleRegister(0x0418, 1); }).detail(), "Modbus exception (code 2)");
    // The client refuses an empty write itself; the slave's own quantity check is in slave_test.
    EXPECT_EQ(zt::errorOf([&] { servo.writeMultipleRegisters(0x0102, {}); }).detail(), "Write count out of range: 0 (1-123)");
    // Five registers from 0x0105 end at 0x0109, one past the trigger at 0x0108, so the range is
    // refused although it starts at a valid address.
    EXPECT_EQ(zt::errorOf([&] { servo.writeMultipleRegisters(0x0105, {1, 2, 3, 4, 5}); }).detail(),
              "Modbus exception (code 2)");
    EXPECT_EQ(servo.readPosition(), 0) << "the slave answers normally afterwards";
}

TEST(SdkAgainstSimulator, ClientsComeAndGoOnTheSamePath)
{
    // One simulator serves all the rounds, so each new client finds the same path and the
    // registers left by the one before.
    BackgroundSimulator sim;
    for (int round = 0; round < 3; ++round) {
        Zentravo_p_rtu_Servo servo(sim.path(), 1, 115200, 1.0);
        ASSERT_TRUE(servo.connect()) << "round " << round;
        // The value changes with the round (10, 11, 12), so one left over from an earlier client
        // cannot pass for this round's write.
        servo.setSpeed(10 + round);
        EXPECT_EQ(servo.readRegister(0x0104), 10 + round);
        servo.disconnect();
        ASSERT_TRUE(servo.connect()) << "round " << round << ", again";
        // The value written before the disconnect is still there: registers belong to the
        // simulated slave, not to the connection.
        EXPECT_EQ(servo.readRegister(0x0104), 10 + round);
    }
}

TEST(SdkAgainstSimulator, OtherSlaveAddressIsNotAnswered)
{
    ServerSettings settings;
    settings.addresses = {5};
    BackgroundSimulator sim(settings);
    Zentravo_p_rtu_Servo wrong(sim.path(), 1, 115200, 0.1);
    ASSERT_TRUE(wrong.connect());
    // Silence is the expected answer, so the short timeout matters: the client waits 10 ms x 256 +
    // 100 ms = 2.66 s before giving up.
    EXPECT_EQ(zt::errorOf([&] { wrong.readPosition(); }).detail(), "Read timeout (no data)");
    wrong.disconnect();
    Zentravo_p_rtu_Servo right(sim.path(), 5, 115200, 0.1);
    ASSERT_TRUE(right.connect());
    EXPECT_EQ(right.readPosition(), 0);
}

// Each fault option gives the client's documented error.
struct FaultCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and keep to
    // letters, digits and underscores.
    const char* name;
    Faults faults;
    std::uint8_t exception;  // forced exception code, 0 for none
    bool write;              // a motion command rather than a position read
    const char* detail;      // expected error detail; empty: the transaction succeeds
    // Given to the simulator and the client alike, so a case never fails for a difference in
    // speed.
    int baud;
    double timeoutSeconds;
};

// Names the case in test output.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class SimulatorFault : public testing::TestWithParam<FaultCase> {};

// Starts from the default faults and changes only what `set` touches, which lets a table row name
// just its own fault. It takes a plain function pointer, so the lambdas passed in cannot capture
// anything.
Faults faults(void (*set)(Faults&))
{
    Faults f;
    set(f);
    return f;
}

TEST_P(SimulatorFault, GivesTheDocumentedError)
{
    const FaultCase& c = GetParam();
    ServerSettings settings;
    settings.faults = c.faults;
    settings.slave.forcedException = c.exception;
    settings.baud = c.baud;
    BackgroundSimulator sim(settings);
    Zentravo_p_rtu_Servo servo(sim.path(), 1, c.baud, c.timeoutSeconds);
    ASSERT_TRUE(servo.connect());
    // The outcome is reduced to a text: the detail of the error thrown, or "(no error)" when the
    // call succeeds. Reads and writes are separate cases because the same fault can surface
    // differently, as a forced exception does.
    const std::string detail = zt::errorOf([&] {
                                   if (c.write) {
                                       servo.moveTo(9000, 50, 25, 60, 60, true);
                                   } else {
                                       servo.readPosition();
                                   }
                               }).detail();
    EXPECT_EQ(detail, c.detail);
}

// Two limits decide the timing cases. With a 0.1 s timeout the client waits 2.66 s for a reply to
// begin, so a delay of 300 ms passes and 4000 ms does not. Once bytes arrive, a 50 ms gap ends the
// reply: a split of 10 ms goes unnoticed, while 100 or 200 ms cuts the frame short and its CRC
// fails. At 1200 bit/s bytes come 8.3 ms apart, well under the gap. An "every" value of 1 hits
// each request or reply.
const FaultCase kFaultCases[] = {
    {"silent_read", faults([](Faults& f) { f.silent = true; }), 0, false, "Read timeout (no data)", 115200, 0.1},
    {"silent_write", faults([](Faults& f) { f.silent = true; }), 0, true, "Read timeout (no data)", 115200, 0.1},
    {"delay_within_timeout", faults([](Faults& f) { f.delayMs = 300; }), 0, false, "(no error)", 115200, 0.1},
    {"delay_beyond_timeout", faults([](Faults& f) { f.delayMs = 4000; }), 0, false, "Read timeout (no data)", 115200,
     0.1},
    // Late by more than 10 ms x 256 + 100 ms: given up; by less: taken.
    {"late_beyond_timeout", faults([](Faults& f) { f.lateEvery = 1; f.lateMs = 3000; }), 0, false, "Read timeout (no data)",
     115200, 0.1},
    {"late_within_timeout", faults([](Faults& f) { f.lateEvery = 1; f.lateMs = 300; }), 0, true, "(no error)", 115200, 0.1},
    {"crc_error", faults([](Faults& f) { f.crcErrorEvery = 1; }), 0, false, "CRC Error", 115200, 1.0},
    {"crc_error_write", faults([](Faults& f) { f.crcErrorEvery = 1; }), 0, true, "CRC Error", 115200, 1.0},
    {"drop", faults([](Faults& f) { f.dropEvery = 1; }), 0, true, "Read timeout (no data)", 115200, 0.1},
    {"exception_read", {}, 4, false, "Response data length mismatch", 115200, 1.0},
    {"exception_write", {}, 4, true, "Modbus exception (code 4)", 115200, 1.0},
    {"wrong_slave_read", faults([](Faults& f) { f.wrongSlave = true; }), 0, false, "Response slave address mismatch",
     115200, 1.0},
    {"wrong_slave_write", faults([](Faults& f) { f.wrongSlave = true; }), 0, true, "Response slave address mismatch",
     115200, 1.0},
    {"split_long", faults([](Faults& f) { f.splitReplyMs = 200; }), 0, false, "CRC Error", 115200, 1.0},
    {"split_short", faults([](Faults& f) { f.splitReplyMs = 10; }), 0, false, "(no error)", 115200, 1.0},
    {"paced_slow_line", faults([](Faults& f) { f.pace = true; }), 0, false, "(no error)", 1200, 1.0},
    {"paced_and_split_long", faults([](Faults& f) { f.pace = true; f.splitReplyMs = 100; }), 0, false, "CRC Error",
     9600, 1.0},
};

// The generator replaces the default numeric suffix, so a failing case shows up by name, as in
// Options/SimulatorFault.GivesTheDocumentedError/crc_error.
INSTANTIATE_TEST_SUITE_P(Options, SimulatorFault, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

TEST(SdkAgainstSimulator, PacedReplyTakesTheLineTime)
{
    ServerSettings settings;
    settings.faults.pace = true;
    settings.baud = 1200;  // 8.3 ms a byte
    BackgroundSimulator sim(settings);
    Zentravo_p_rtu_Servo servo(sim.path(), 1, settings.baud, 1.0);
    ASSERT_TRUE(servo.connect());
    // Taken after connect() so that only the transaction is timed. Only a lower bound is checked,
    // since a busy machine can make the read longer; 110 ms leaves a little slack under the
    // expected 67 + 50 = 117 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(servo.readPosition(), 0);
    // The ninth reply byte leaves 8 byte times (67 ms) after the first; the client's 50 ms
    // end-of-reply gap comes on top. Unpaced, the whole read takes little more than the gap.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(60 + 50));
}

TEST(SdkAgainstSimulator, HangupEndsTheTransactionAtOnce)
{
    ServerSettings settings;
    // The position and speed reads below use up the two transactions allowed; the third request
    // meets the hangup.
    settings.faults.hangupAfter = 2;
    BackgroundSimulator sim(settings);
    Zentravo_p_rtu_Servo servo(sim.path(), 1, 115200, 1.0);
    ASSERT_TRUE(servo.connect());
    EXPECT_EQ(servo.readPosition(), 0);
    EXPECT_EQ(servo.readSpeed(), 0);
    const auto start = std::chrono::steady_clock::now();
    // This request still goes out and the loss shows while waiting for its reply. The next call
    // finds the line already gone, so it fails earlier, at the write.
    EXPECT_EQ(zt::errorOf([&] { servo.moveTo(9000, 50, 25, 60, 60, true); }).detail(), "Read failed");
    // A timeout would take 10 ms x 256 + 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
    EXPECT_EQ(zt::errorOf([&] { servo.readPosition(); }).detail(), "Write failed");
}

TEST(SdkAgainstSimulator, MonitorRecoversFromIntermittentFaults)
{
    struct Case {
        const char* what;
        Faults faults;
        const char* error;
    };
    const Case cases[] = {
        {"every 4th reply with a bad CRC", faults([](Faults& f) { f.crcErrorEvery = 4; }), "CRC Error"},
        {"every 5th request lost", faults([](Faults& f) { f.dropEvery = 5; }), "Read timeout (no data)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerSettings settings;
        settings.faults = c.faults;
        BackgroundSimulator sim(settings);
        std::string output;
        {
            // Must enclose the client's whole life: the monitor prints from start to stop, and the
            // inner block ends the client before the text is taken.
            const zt::Capture captured(std::cout);
            {
                Zentravo_p_rtu_Servo servo(sim.path(), 1, 115200, 0.1);
                ASSERT_TRUE(servo.connect());
                servo.startMonitoring(0.05);
                // Enough for some ten polls, and three timeouts of 2.66 s.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(9);
                while (std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(milliseconds(100));
                }
                servo.stopMonitoring();
            }
            output = captured.text();
        }
        // Compared as a whole line, so an error with another detail falls through to the last
        // branch and fails the test.
        const std::string errorLine = "监控错误: " + kPrefix + c.error;
        bool sawError = false;
        bool recovered = false;
        int dataLines = 0;
        for (const std::string& line : zt::splitLines(output)) {
            if (line == errorLine) {
                sawError = true;
            } else if (line.rfind("[实时数据] 位置:      0, 速度:   0, 电流:   0", 0) == 0) {
                ++dataLines;
                // Set only by a data line that follows an error, so good samples from before the
                // first fault do not count as recovery.
                recovered = recovered || sawError;
            } else {
                EXPECT_TRUE(line == "实时监控已启动。" || line == "实时监控已停止。") << line;
            }
        }
        EXPECT_TRUE(sawError) << output;
        EXPECT_TRUE(recovered) << output;
        EXPECT_GE(dataLines, 2) << output;
    }
}

// Broadcasts through the SDK's bus: every slave on the line executes them, none answers, and each
// keeps registers and a motion of its own.
TEST(SdkAgainstSimulator, BroadcastReachesEverySlave)
{
    ServerSettings settings;
    settings.addresses = zentravo::sim::parseSlaveList("1-3");
    zt::LogLines log;
    BackgroundSimulator sim(settings, log.sink());
    const std::shared_ptr<zentravo::Bus> bus = zentravo::Bus::serial(sim.path(), 115200, 1.0);
    ASSERT_TRUE(bus->connect());

    // The seventh word is the trigger, so this one broadcast both loads the motion and starts it
    // on all three slaves.
    bus->broadcastWriteMultipleRegisters(0x0102, {0, 500, 100, 25, 60, 60, 1});
    bus->broadcastWriteSingleRegister(0x0106, 42);
    // Addressed to slave 2 alone: its sixth word becomes 9 while the others keep the broadcast 60,
    // which shows that the slaves do not share registers.
    bus->writeSingleRegister(2, 0x0107, 9);
    std::this_thread::sleep_for(milliseconds(200));  // 500 units at full speed take 50 ms
    for (int slave = 1; slave <= 3; ++slave) {
        SCOPED_TRACE("slave " + std::to_string(slave));
        EXPECT_EQ(bus->readHoldingRegisters(slave, 0x0102, 7),
                  (RegisterValues{0, 500, 100, 25, 42, static_cast<std::uint16_t>(slave == 2 ? 9 : 60), 0}));
        EXPECT_EQ(bus->readHoldingRegisters(slave, 0x0418, 2), (RegisterValues{0, 500}));
    }
    EXPECT_EQ(log.count(" -- broadcast, not answered"), 2);
    // One reply to the write for slave 2, plus two reads from each of three slaves: 1 + 2 x 3 = 7.
    EXPECT_EQ(log.count(" reply "), 7) << "a reply to a broadcast";
}

namespace {

// One position read by a master with `line` from a simulator with `settings`, whose log lines go
// to `log`: whether it was answered. A master the simulator ignores times out.
bool answersRead(const ServerSettings& settings, const zentravo::LineSettings& line, zt::LogLines& log)
{
    // A new simulator for each call, so the position is 0 at the read. It is gone again on return,
    // before the caller counts log lines.
    BackgroundSimulator sim(settings, log.sink());
    zentravo::Bus bus(zentravo::makeSerialTransport(sim.path(), line), 0.1);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function returning bool.
    EXPECT_TRUE(bus.connect()) << bus.lastConnectFailure().message;
    bus.setLengthFraming(true);  // a silent line is given up after 120 ms
    try {
        EXPECT_EQ(bus.readHoldingRegisters(1, 0x0418, 2), (RegisterValues{0, 0}));
        return true;
    } catch (const zentravo::Error& error) {
        // Only a timeout counts as being ignored; another error also returns false but fails the
        // test here.
        EXPECT_EQ(error.code(), zentravo::Errc::timeout) << error.what();
        return false;
    }
}

}  // namespace

// Stop bits set through the SDK's serial layer: the simulator answers a master whose setting is
// its own and ignores one whose setting differs, which a pseudo-terminal lets it see.
TEST(SdkAgainstSimulator, StopBitsMustMatch)
{
    struct Case {
        int simulator;
        zentravo::StopBits client;
        bool answered;
    };
    const Case cases[] = {
        {1, zentravo::StopBits::one, true},
        {1, zentravo::StopBits::two, false},
        {2, zentravo::StopBits::two, true},
        {2, zentravo::StopBits::one, false},
    };
    for (const Case& c : cases) {
        const bool twoForClient = c.client == zentravo::StopBits::two;
        SCOPED_TRACE("simulator " + std::to_string(c.simulator) + ", client " + (twoForClient ? "2" : "1"));
        ServerSettings settings;
        settings.stopBits = c.simulator;
        zentravo::LineSettings line;
        line.stopBits = c.client;
        // A fresh log for each case, so the count below belongs to a single read.
        zt::LogLines log;
        EXPECT_EQ(answersRead(settings, line, log), c.answered);
        // Exactly one line for a mismatch: the request reached the simulator and was turned down,
        // and the client did not send it again.
        EXPECT_EQ(log.count(" -- ignored: stop bits differ"), c.answered ? 0 : 1);
    }
}

// The speed set through the SDK's serial layer: a master at another speed than the simulator's
// gets no answer, as on a real line, and the simulator logs the speed the request came at.
TEST(SdkAgainstSimulator, SpeedMustMatch)
{
    struct Case {
        int simulator;
        int client;
    };
    // Mismatches are tried with the client both faster and slower than the simulator.
    const Case cases[] = {{9600, 9600}, {9600, 19200}, {19200, 9600}, {115200, 115200}, {115200, 9600}, {9600, 115200}};
    for (const Case& c : cases) {
        const bool answered = c.client == c.simulator;
        SCOPED_TRACE("simulator " + std::to_string(c.simulator) + ", client " + std::to_string(c.client));
        ServerSettings settings;
        settings.baud = c.simulator;
        zentravo::LineSettings line;
        line.baudRate = c.client;
        zt::LogLines log;
        EXPECT_EQ(answersRead(settings, line, log), answered);
        // The client's speed comes first, then the simulator's: for {9600, 19200} the log must say
        // "(19200 bit/s, not 9600)".
        const std::string ignored = " -- ignored: speed differs (" + std::to_string(c.client) + " bit/s, not " +
                                    std::to_string(c.simulator) + ")";
        EXPECT_EQ(log.count(ignored), answered ? 0 : 1);
        // Checks the simulator's side too, so a reply that was sent but not understood by the
        // client would not pass for silence.
        EXPECT_EQ(log.count(" reply "), answered ? 1 : 0);
    }
}
