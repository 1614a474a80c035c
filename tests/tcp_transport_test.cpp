// The TCP transports against a scripted peer in the same process, on the loopback address
// (the read rules every transport keeps are in transport_contract_test.cpp): connect failures (a client's refused slave address among
// them), a peer that ends the connection, purge, and the bus on top, with its one time limit per
// transaction over Modbus TCP. Built for every platform, also run under Wine.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "memory_line.h"
#include "tcp_peer.h"
#include "timing.h"
#include "transport_reads.h"
#include "zentravo/bus.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/transports.h"

namespace {

using zentravo::Errc;
using zentravo::Framing;
using zentravo::Timeouts;
using zentravo::Transfer;
using zentravo::Transport;
using zt::Bytes;
using zt::PeerSocket;
using Clock = std::chrono::steady_clock;
using zt::reads::Got;
using zt::reads::readTimeouts;
using zt::reads::readUpTo;
using zt::reads::since;
using Ms = std::chrono::milliseconds;

const Bytes kRequest = zt::reads::request();
const Bytes kReply = zt::reads::reply();
const Bytes kHead = zt::reads::head();
const Bytes kTail = zt::reads::tail();
const Timeouts kClientTimeouts = zt::reads::clientTimeouts();

// One step of what the peer does with the connection it accepts.
struct Step {
    enum class Kind { expect, pause, send, close };
    Kind kind;
    std::size_t count = 0;  // expect: bytes to receive
    int ms = 0;             // pause
    Bytes bytes;            // send

    static Step expect(std::size_t count) { return {Kind::expect, count, 0, {}}; }
    static Step pause(int ms) { return {Kind::pause, 0, ms, {}}; }
    static Step send(Bytes bytes) { return {Kind::send, 0, 0, std::move(bytes)}; }
    static Step close() { return {Kind::close, 0, 0, {}}; }
};

// Listens on a loopback address, accepts one connection and follows the script on it; after the
// script, unless it closed the connection, holds it open until finish().
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<Step> script, bool ipv6 = false, int backlog = 4)
        : listener_(PeerSocket::listenOnLoopback(ipv6, backlog, why_))
    {
        if (listener_.valid()) {
            worker_ = std::thread([this, script = std::move(script)] { run(script); });
        }
    }
    ~ScriptedPeer() { finish(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool listening() const { return listener_.valid(); }
    const std::string& why() const { return why_; }
    std::uint16_t port() const { return listener_.port(); }
    std::string url(const std::string& host = "127.0.0.1") const { return "tcp://" + host + ":" + std::to_string(port()); }

    // Ends the hold, waits for the peer and returns what it received.
    Bytes finish()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        release_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
        return received_;
    }

private:
    void run(const std::vector<Step>& script)
    {
        PeerSocket connection = listener_.accept(5000);
        if (!connection.valid()) {
            return;
        }
        for (const Step& step : script) {
            switch (step.kind) {
            case Step::Kind::expect:
                if (!connection.receive(step.count, received_, 5000)) {
                    return;
                }
                break;
            case Step::Kind::pause:
                std::this_thread::sleep_for(Ms(step.ms));
                break;
            case Step::Kind::send:
                if (!connection.send(step.bytes)) {
                    return;
                }
                break;
            case Step::Kind::close:
                connection.close();
                return;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        release_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }

    std::string why_;
    PeerSocket listener_;
    Bytes received_;
    std::mutex mutex_;
    std::condition_variable release_;
    bool released_ = false;
    std::thread worker_;
};

std::unique_ptr<Transport> openTo(const ScriptedPeer& peer, const Timeouts& timeouts)
{
    auto line = zentravo::makeTcpTransport("127.0.0.1", peer.port(), Framing::rtu, 2.0).transport;
    const zentravo::OpenResult opened = line->open();
    EXPECT_EQ(opened.step, Errc::none) << line->name() << ": " << opened.osError;
    EXPECT_TRUE(line->setTimeouts(timeouts));
    return line;
}

// ---------------------------------------------------------------------------------------------
// Connecting

TEST(TcpConnect, RefusedIsAnOpenFailureWithTheOsError)
{
    std::string why;
    std::uint16_t port = 0;
    {
        const PeerSocket closed = PeerSocket::listenOnLoopback(false, 1, why);
        ASSERT_TRUE(closed.valid()) << why;
        port = closed.port();
    }  // nothing listens there now
    const std::string name = "tcp://127.0.0.1:" + std::to_string(port);
    // Windows itself tries a refused connection again for about two seconds.
    const auto bus = zentravo::Bus::open(name, {}, 5.0);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(bus->connect());
    EXPECT_LT(since(start), Ms(4500));
    const zentravo::ConnectFailure failure = bus->lastConnectFailure();
    EXPECT_EQ(failure.code, Errc::openFailed);
    EXPECT_EQ(failure.osError, zt::connectionRefusedError());
    EXPECT_EQ(failure.message,
              "Error opening serial port: " + name + " (Error: " + std::to_string(zt::connectionRefusedError()) + ")");
    EXPECT_FALSE(bus->isConnected());
}

// The client named by its port must not throw for an address no request may carry: its connect
// fails with one line and opens nothing, which a listener shows, as a connection would wait in
// its backlog. The same listener then takes a client at a valid address.
TEST(TcpConnect, ClientAtAnInvalidSlaveAddressOpensNothing)
{
    std::string why;
    const PeerSocket listener = PeerSocket::listenOnLoopback(false, 8, why);
    ASSERT_TRUE(listener.valid()) << why;
    const std::string name = "tcp://127.0.0.1:" + std::to_string(listener.port());
    for (const int slave : {0, 248, 256, -256, 257}) {
        SCOPED_TRACE(slave);
        zt::Sink sink;
        Zentravo_p_rtu_Servo servo(name, slave, 115200, 1.0);
        servo.setOutput(sink.function());
        const std::string line = "Invalid slave address: " + std::to_string(slave) + " (1 to 247)";
        EXPECT_FALSE(servo.connect());
        EXPECT_EQ(sink.err(), std::vector<std::string>{line});
        EXPECT_TRUE(sink.out().empty());
        const zentravo::ConnectFailure failure = servo.lastConnectFailure();
        EXPECT_EQ(failure.code, Errc::valueOutOfRange);
        EXPECT_EQ(failure.osError, 0u);
        EXPECT_EQ(failure.message, line);
        EXPECT_FALSE(servo.bus()->isConnected());
        EXPECT_EQ(zt::errorOf([&] { servo.readPosition(); }).code(), Errc::valueOutOfRange);
        EXPECT_FALSE(listener.accept(static_cast<int>(zt::scaled(Ms(200)).count())).valid());
    }
    Zentravo_p_rtu_Servo servo(name, 247, 115200, 1.0);
    servo.setOutput(nullptr);
    EXPECT_TRUE(servo.connect()) << servo.lastConnectFailure().message;
    EXPECT_EQ(servo.lastConnectFailure().code, Errc::none);
    EXPECT_TRUE(listener.accept(static_cast<int>(zt::scaled(Ms(5000)).count())).valid());
}

// A listener whose backlog is full leaves the next connection unanswered: the connect ends at
// the timeout base.
TEST(TcpConnect, GivesUpAtTheTimeoutBase)
{
    ScriptedPeer peer({}, false, 0);
    ASSERT_TRUE(peer.listening()) << peer.why();
    std::vector<std::unique_ptr<Transport>> fillers;
    std::unique_ptr<Transport> late;
    // The peer accepts one; the backlog holds at least one more that nobody accepts.
    for (int i = 0; i < 4 && !late; ++i) {
        auto line = zentravo::makeTcpTransport("127.0.0.1", peer.port(), Framing::rtu, 0.3).transport;
        const Clock::time_point start = Clock::now();
        const zentravo::OpenResult opened = line->open();
        if (opened.ok()) {
            fillers.push_back(std::move(line));
            continue;
        }
        const Ms took = since(start);
        EXPECT_EQ(opened.step, Errc::openFailed);
        EXPECT_EQ(opened.osError, zt::connectTimedOutError());
        EXPECT_EQ(opened.detail, "");
        EXPECT_GE(took, Ms(300));
        EXPECT_LT(took, Ms(1000));
        late = std::move(line);
    }
    if (!late) {
        GTEST_SKIP() << "this system answers connections beyond a full backlog, so none is left unanswered";
    }
}

TEST(TcpConnect, UnknownAddressGetsTheResolversText)
{
    // Brackets make it an address, never a name to look up, so no resolver is asked.
    const auto line = zentravo::makeTransport("tcp://[1:2:3]:502", {}, 1.0).transport;
    const zentravo::OpenResult opened = line->open();
    EXPECT_EQ(opened.step, Errc::openFailed);
    EXPECT_FALSE(line->isOpen());
    const std::string& detail = opened.detail;
    EXPECT_EQ(detail.rfind("cannot resolve 1:2:3: ", 0), 0u) << detail;
    EXPECT_GT(detail.size(), std::string("cannot resolve 1:2:3: ").size());
}

TEST(TcpConnect, OpenIsConnectOnly)
{
    ScriptedPeer peer({});
    ASSERT_TRUE(peer.listening()) << peer.why();
    const zentravo::Link link = zentravo::makeTcpTransport("127.0.0.1", peer.port(), Framing::mbap, 2.0);
    Transport* const line = link.transport.get();
    EXPECT_FALSE(line->setTimeouts(kClientTimeouts));  // closed, as a serial port
    EXPECT_EQ(line->open().step, Errc::none);
    EXPECT_TRUE(line->isOpen());
    EXPECT_TRUE(link.framer->pairsReplies());
    EXPECT_TRUE(line->setTimeouts(kClientTimeouts));
    EXPECT_FALSE(line->setLowLatency(true));
    line->close();
    EXPECT_FALSE(line->isOpen());
    // Closed, a read or write fails at once instead of waiting out its timeouts.
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(readUpTo(*line, kReply.size()).transfer.ok);
    EXPECT_FALSE(line->write(kRequest.data(), kRequest.size()).ok);
    EXPECT_LT(since(start), Ms(500));
}

// ---------------------------------------------------------------------------------------------
// A peer that ends the connection

TEST(TcpPeerCloses, MidReplyTheReadFailsWithWhatCameAndAtOnce)
{
    ScriptedPeer peer({Step::expect(kRequest.size()), Step::send(kHead), Step::close()});
    ASSERT_TRUE(peer.listening()) << peer.why();
    // No interval: only the end of the connection can end this read before 2 s.
    const auto line = openTo(peer, readTimeouts(0, 0, 2000));
    ASSERT_TRUE(line->write(kRequest.data(), kRequest.size()).ok);
    const Clock::time_point start = Clock::now();
    const Got got = readUpTo(*line, kReply.size());
    EXPECT_LT(since(start), Ms(1000));
    EXPECT_FALSE(got.transfer.ok);
    EXPECT_EQ(got.bytes, kHead);
    const Got after = readUpTo(*line, kReply.size());
    EXPECT_FALSE(after.transfer.ok);
    EXPECT_EQ(after.transfer.count, 0u);
    EXPECT_LT(since(start), Ms(1000));
}

// A send into a connection the peer has closed raises SIGPIPE on POSIX unless the transport
// prevents it; the signal would end this test program.
TEST(TcpPeerCloses, WritesFailWithoutASignal)
{
    ScriptedPeer peer({Step::close()});
    ASSERT_TRUE(peer.listening()) << peer.why();
    const auto line = openTo(peer, kClientTimeouts);
    peer.finish();
    // The first sends after the peer closed may still be taken; the peer's reset ends that.
    Transfer written{true, 0};
    int writes = 0;
    const Clock::time_point start = Clock::now();
    while (written.ok && since(start) < Ms(3000)) {
        written = line->write(kRequest.data(), kRequest.size());
        ++writes;
        std::this_thread::sleep_for(Ms(20));
    }
    EXPECT_FALSE(written.ok) << writes << " writes";
}

// The bus reports a connection the peer ended as not connected, from when it can see the end,
// instead of failing every call on a dead socket.
TEST(TcpPeerCloses, TheBusIsNotConnectedAndSaysSo)
{
    struct Case {
        const char* name;
        Framing framing;
        std::vector<Step> answer;  // after the first request
        Errc first;                // of the first read; none: it succeeds
        bool seenIdle;             // nothing unread before the end: isConnected() sees it alone
    };
    const Bytes adu = zentravo::mbap::fromRtu(kReply, 1);
    const Case cases[] = {
        {"AfterAReply", Framing::mbap, {Step::send(adu), Step::close()}, Errc::none, true},
        {"InsteadOfAReply", Framing::rtu, {Step::close()}, Errc::readFailed, true},
        {"BehindBytesNotRead", Framing::rtu, {Step::send(kReply), Step::send({0xAA, 0xBB}), Step::close()},
         Errc::none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool mbap = c.framing == Framing::mbap;
        std::vector<Step> script{Step::expect(mbap ? zentravo::mbap::fromRtu(kRequest, 1).size() : kRequest.size())};
        script.insert(script.end(), c.answer.begin(), c.answer.end());
        ScriptedPeer peer(script);
        ASSERT_TRUE(peer.listening()) << peer.why();
        const auto bus = zentravo::Bus::open((mbap ? "mbtcp://127.0.0.1:" : "tcp://127.0.0.1:") +
                                                 std::to_string(peer.port()),
                                             {}, 1.0);
        ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
        Errc first = Errc::none;
        try {
            EXPECT_EQ(bus->readHoldingRegisters(1, 0x0418, 2), (RegisterValues{0x0000, 0x2328}));
        } catch (const zentravo::Error& e) {
            first = e.code();
        }
        EXPECT_EQ(first, c.first);
        peer.finish();  // it has closed the connection
        if (c.seenIdle) {
            const Clock::time_point giveUp = Clock::now() + zt::scaled(Ms(2000));
            while (bus->isConnected() && Clock::now() < giveUp) {
                std::this_thread::sleep_for(Ms(5));
            }
            EXPECT_FALSE(bus->isConnected());
        }
        for (int call = 0; call < 2; ++call) {
            Errc next = Errc::none;
            try {
                bus->readHoldingRegisters(1, 0x0418, 2);
            } catch (const zentravo::Error& e) {
                next = e.code();
            }
            EXPECT_EQ(next, Errc::notConnected) << "call " << call;
            EXPECT_FALSE(bus->isConnected());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Purge

TEST(TcpPurge, DiscardsWhatArrivedWithoutWaiting)
{
    ScriptedPeer peer({Step::send({0xAA, 0xBB, 0xCC}), Step::expect(kRequest.size()), Step::send(kReply)});
    ASSERT_TRUE(peer.listening()) << peer.why();
    const auto line = openTo(peer, kClientTimeouts);
    std::this_thread::sleep_for(Ms(200));  // the stale bytes have arrived
    Clock::time_point start = Clock::now();
    line->purge();
    EXPECT_LT(since(start), Ms(40));
    start = Clock::now();
    line->purge();  // nothing there: returns at once
    EXPECT_LT(since(start), Ms(40));
    ASSERT_TRUE(line->write(kRequest.data(), kRequest.size()).ok);
    const Got got = readUpTo(*line, kReply.size());
    EXPECT_TRUE(got.transfer.ok);
    EXPECT_EQ(got.bytes, kReply);
}

// ---------------------------------------------------------------------------------------------
// The bus over tcp://: RTU frames as on the serial line

struct HostCase {
    const char* name;
    bool ipv6Peer;
    const char* host;
};

void PrintTo(const HostCase& c, std::ostream* out)
{
    *out << c.name;
}

class TcpBus : public ::testing::TestWithParam<HostCase> {};

TEST_P(TcpBus, ReadsRegistersOverRtuFrames)
{
    const HostCase& c = GetParam();
    ScriptedPeer peer({Step::expect(kRequest.size()), Step::send(kReply)}, c.ipv6Peer);
    if (!peer.listening()) {
        if (c.ipv6Peer) {
            GTEST_SKIP() << "no IPv6 loopback here: " << peer.why();
        }
        FAIL() << peer.why();
    }
    const auto bus = zentravo::Bus::open(peer.url(c.host), {}, 1.0);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    EXPECT_EQ(bus->readHoldingRegisters(1, 0x0418, 2), (RegisterValues{0x0000, 0x2328}));
    EXPECT_EQ(peer.finish(), kRequest);
}

INSTANTIATE_TEST_SUITE_P(Hosts, TcpBus,
                         ::testing::Values(HostCase{"IPv4Address", false, "127.0.0.1"},
                                           HostCase{"HostName", false, "localhost"},
                                           HostCase{"IPv6Address", true, "[::1]"}),
                         [](const ::testing::TestParamInfo<HostCase>& row) { return std::string(row.param.name); });

TEST(TcpBus, PeerThatNeverAnswersIsAReadTimeout)
{
    // A read gives up after 10 ms x the bytes it asks for + the 0.1 s base: 2 with length framing,
    // the default, and 256 without.
    for (const bool lengthFraming : {true, false}) {
        SCOPED_TRACE(lengthFraming ? "length framing" : "50 ms framing");
        const Ms givesUp(10 * (lengthFraming ? 2 : 256) + 100);
        ScriptedPeer peer({Step::expect(kRequest.size())});
        ASSERT_TRUE(peer.listening()) << peer.why();
        const auto bus = zentravo::Bus::open(peer.url(), {}, 0.1);
        if (!lengthFraming) {
            bus->setLengthFraming(false);
        }
        ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
        const Clock::time_point start = Clock::now();
        try {
            bus->readHoldingRegisters(1, 0x0418, 2);
            ADD_FAILURE() << "a reply where none was sent";
        } catch (const zentravo::Error& e) {
            EXPECT_EQ(e.code(), Errc::timeout) << e.what();
        }
        const Ms took = since(start);
        EXPECT_GE(took, givesUp);
        EXPECT_LT(took, givesUp + Ms(1300));
        EXPECT_TRUE(bus->isConnected());
        EXPECT_EQ(peer.finish(), kRequest);
    }
}

// ---------------------------------------------------------------------------------------------
// The bus over mbtcp://: one time limit per transaction

// Answers to an earlier transaction are read past, and count against the limit a silent server
// gets: a server that keeps sending them ends the read as silence does, with the same error.
TEST(MbtcpBus, AnswersToOtherTransactionsCannotHoldTheRead)
{
    // A silent server is given up 10 ms x the 7 bytes of a header + the 0.3 s base after the
    // request.
    const Ms limit(10 * 7 + 300);
    // Generous, for a busy machine: what this catches is a wait without end, so the stray answers
    // go on well past it.
    const Ms slack = zt::scaled(Ms(1500));
    const int strays = static_cast<int>((limit + slack) / Ms(200)) + 10;
    const Bytes request = zentravo::mbap::fromRtu(kRequest, 1);
    const Bytes old = zentravo::mbap::fromRtu(kReply, 0);  // the id before this transaction's
    for (const bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "an old answer every 200 ms" : "a silent server");
        std::vector<Step> script{Step::expect(request.size())};
        for (int i = 0; stray && i < strays; ++i) {
            script.push_back(Step::send(old));
            script.push_back(Step::pause(200));
        }
        ScriptedPeer peer(script);
        ASSERT_TRUE(peer.listening()) << peer.why();
        const auto bus = zentravo::Bus::open("mbtcp://127.0.0.1:" + std::to_string(peer.port()), {}, 0.3);
        ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
        int replies = 0;
        bus->setFrameObserver([&replies](zentravo::FrameDirection direction, const ModbusFrame&) {
            replies += direction == zentravo::FrameDirection::reply ? 1 : 0;
        });
        const Clock::time_point start = Clock::now();
        try {
            bus->readHoldingRegisters(1, 0x0418, 2);
            ADD_FAILURE() << "an answer to another transaction taken";
        } catch (const zentravo::Error& e) {
            EXPECT_EQ(e.code(), Errc::timeout) << e.what();
            EXPECT_STREQ(e.what(), "Zentravo_p_rtu_Servo Error: Read timeout (no data)");
        }
        const Ms took = since(start);
        EXPECT_GE(took, limit) << took.count() << " ms";
        EXPECT_LT(took, limit + slack) << took.count() << " ms";
        // The strays were read, and passed over.
        EXPECT_EQ(replies > 0, stray) << replies << " replies read";
        bus->disconnect();  // ends the peer's sending
        EXPECT_EQ(peer.finish(), request);
    }
}

}  // namespace
