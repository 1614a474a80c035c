// The read rules on the in-memory transport and on the TCP transport against a peer on the
// loopback address, and the table of cases every transport runs. What a read returns follows
// from the far end's timing alone; only how long it takes depends on the machine, so each case
// is built so that a wrong rule lands far outside its window.

#include "transport_contract.h"

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "tcp_peer.h"
#include "timing.h"
#include "zentravo/memory_transport.h"
#include "zentravo/transports.h"

namespace zt::contract {

namespace {

using zentravo::MemoryTransport;
using zt::reads::readTimeouts;
using Clock = std::chrono::steady_clock;

// These constants stand above kCases because the table copies them while it is initialized, and
// within one file such initialization runs from top to bottom.
const Bytes kRequest = zt::reads::request();
const Bytes kReply = zt::reads::reply();
const Bytes kHead = zt::reads::head();
const Bytes kTail = zt::reads::tail();
const zentravo::Timeouts kClientTimeouts = zt::reads::clientTimeouts();

std::vector<Chunk> whole(Bytes bytes, Ms delay = Ms(0))
{
    return {{delay, std::move(bytes)}};
}

std::vector<Chunk> split(Bytes first, Ms gap, Bytes rest)
{
    // The gap counts from the first part, not from the request. With no delay on the first part
    // the two happen to agree: a gap of 300 ms puts `rest` about 300 ms after the request.
    return {{Ms(0), std::move(first)}, {gap, std::move(rest)}};
}

// Bytes 1, 2, ... `count`, one at a time, 20 ms apart, the first 20 ms after the request.
std::vector<Chunk> trickle(int count)
{
    std::vector<Chunk> chunks;
    for (int i = 1; i <= count; ++i) {
        // Delays add up, so trickle(3) sends byte 1 at 20 ms, 2 at 40 ms and 3 at 60 ms. The cast
        // is needed because braces refuse to narrow an int; values stay distinct up to a count of
        // 255.
        chunks.push_back({Ms(20), {static_cast<std::uint8_t>(i)}});
    }
    return chunks;
}

// readTimeouts takes the interval, the time per byte asked and the fixed part of the total. A
// window's start is the moment the right limit passes: in ThreeOfFiveThenTheInterval the last byte
// comes at 60 ms and the interval adds 50, so 110 ms. Its end leaves room for a read that needs
// two intervals (160 ms) and stays far below the 2000 ms total. Where a later chunk must not be
// waited for, the end lies before it: 280 ms against a reply at 300 ms in
// TotalLimitBeforeALateReply.
const ReadCase kCases[] = {
    // Waiting out the 500 ms interval after the last byte would be a fault.
    {"FullCountReturnsAtOnce", readTimeouts(500, 10, 2000), whole(kReply), 9, kReply, Ms(0), Ms(250)},
    {"IntervalEndsASplitReply", kClientTimeouts, split(kHead, Ms(300), kTail), 9, kHead, Ms(50), Ms(250)},
    {"GapUnderTheIntervalStaysOneRead", kClientTimeouts, split(kHead, Ms(20), kTail), 9, kReply, Ms(20), Ms(250)},
    {"TotalLimitWithNothing", readTimeouts(50, 0, 100), {}, 9, {}, Ms(100), Ms(400)},
    {"TotalLimitBeforeALateReply", readTimeouts(50, 0, 100), whole(kReply, Ms(300)), 9, {}, Ms(100), Ms(280)},
    // 20 ms for each of the 9 bytes asked, none arrived, + 20 ms.
    {"TotalCountsEachByteAsked", readTimeouts(50, 20, 20), {}, 9, {}, Ms(200), Ms(500)},
    {"ZeroIntervalKeepsAGapInTheRead", readTimeouts(0, 0, 300), split(kHead, Ms(120), kTail), 9, kReply, Ms(120),
     Ms(290)},
    {"ZeroIntervalEndsAtTheTotal", readTimeouts(0, 0, 150), split(kHead, Ms(400), kTail), 9, kHead, Ms(150), Ms(380)},
    {"ZeroTotalWaitsForTheCount", readTimeouts(0, 0, 0), split(kHead, Ms(150), kTail), 9, kReply, Ms(150), Ms(400)},
    {"ZeroTotalStillEndsAtTheInterval", readTimeouts(50, 0, 0), split(kHead, Ms(400), kTail), 9, kHead, Ms(50),
     Ms(380)},
    // Bytes that stop short of the count: a read that holds back what arrives until all of it
    // has still ends one to two intervals after the last byte, and at the total in any case.
    {"ThreeOfFiveThenTheInterval", readTimeouts(50, 0, 2000), trickle(3), 5, {1, 2, 3}, Ms(110), Ms(200)},
    {"OneOfFiveThenTheInterval", readTimeouts(50, 0, 2000), trickle(1), 5, {1}, Ms(70), Ms(160)},
    {"ThreeOfFiveThenTheTotal", readTimeouts(0, 0, 200), trickle(3), 5, {1, 2, 3}, Ms(200), Ms(240)},
    {"TheTotalBeforeTheInterval", readTimeouts(500, 0, 200), trickle(3), 5, {1, 2, 3}, Ms(200), Ms(240)},
    {"NothingThenTheTotal", readTimeouts(50, 0, 120), {}, 5, {}, Ms(120), Ms(160)},
};

// ---------------------------------------------------------------------------------------------
// The in-memory transport: the script is the far end.

class MemoryLine : public Line {
public:
    // The script holds exactly one answer, for the one request a test writes. No thread is needed
    // here, as the transport gets the delays along with the bytes.
    explicit MemoryLine(const std::vector<Chunk>& answer) : line_("COM3", {toAnswer(answer)}) {}
    zentravo::Transport& transport() override { return line_; }

private:
    // Static, because it runs in the constructor's initializer list, before line_ exists.
    static MemoryTransport::Answer toAnswer(const std::vector<Chunk>& answer)
    {
        MemoryTransport::Answer scripted;
        for (const Chunk& chunk : answer) {
            scripted.chunks.push_back({chunk.delay, chunk.bytes});
        }
        return scripted;
    }
    MemoryTransport line_;
};

std::unique_ptr<Line> makeMemoryLine(std::vector<Chunk> answer)
{
    auto line = std::make_unique<MemoryLine>(answer);
    if (!opened(line->transport())) {
        ADD_FAILURE() << "the in-memory transport did not open";
        return nullptr;
    }
    return line;
}

// ---------------------------------------------------------------------------------------------
// The TCP transport (RTU frames over TCP): a peer on 127.0.0.1 in this process accepts the
// connection, takes the request and answers it, then holds the connection until the end.

class TcpLine : public Line {
public:
    // The listener is set up before the thread starts, so a later connect() already has a port to
    // go to. Without a valid listener no thread is started, and listening() tells the maker so.
    explicit TcpLine(std::vector<Chunk> answer) : listener_(PeerSocket::listenOnLoopback(false, 1, why_))
    {
        if (listener_.valid()) {
            peer_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
        }
    }
    ~TcpLine() override
    {
        {
            // The flag changes under the mutex that serve() holds while testing it; otherwise the
            // notification could fall between that test and the wait, and the join below would
            // hang.
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        if (peer_.joinable()) {
            peer_.join();
        }
    }
    TcpLine(const TcpLine&) = delete;
    TcpLine& operator=(const TcpLine&) = delete;

    bool listening() const { return listener_.valid(); }
    const std::string& why() const { return why_; }
    bool connect()
    {
        // Call this only when listening() is true, since the port comes from the listener. The
        // result is tested for null before opened() dereferences it.
        line_ = zentravo::makeTcpTransport("127.0.0.1", listener_.port(), zentravo::Framing::rtu, 2.0).transport;
        return line_ && opened(*line_);
    }
    // line_ is null until connect() has run, so makeTcpLine() hands the Line out only after
    // connect() returned true.
    zentravo::Transport& transport() override { return *line_; }

private:
    void serve(const std::vector<Chunk>& answer)
    {
        // The limits on accept and receive let the thread get past both when no client or no full
        // request comes, so the destructor's join is not held up for good.
        const PeerSocket connection = listener_.accept(static_cast<int>(scaled(Ms(5000)).count()));
        Bytes request;
        // The request's content is not compared; its arrival only sets the moment from which the
        // first chunk's delay counts.
        if (connection.valid() && connection.receive(kRequest.size(), request, static_cast<int>(scaled(Ms(5000)).count()))) {
            for (const Chunk& chunk : answer) {
                std::this_thread::sleep_for(chunk.delay);
                if (!chunk.bytes.empty() && !connection.send(chunk.bytes)) {
                    break;
                }
            }
        }
        // `connection` is local to this function, so returning early would end it while a read is
        // still meant to see a quiet line, as in TotalLimitWithNothing. The predicate also covers
        // a destructor that set done_ before this wait began.
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait(lock, [this] { return done_; });
    }

    // Declared before listener_, whose initializer passes why_ to listenOnLoopback(): the string
    // has to be constructed by then.
    std::string why_;
    PeerSocket listener_;
    std::unique_ptr<zentravo::Transport> line_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread peer_;
};

std::unique_ptr<Line> makeTcpLine(std::vector<Chunk> answer)
{
    // Listening and connecting are checked apart so that the failure tells which side broke.
    // ADD_FAILURE does not leave the test, so the null return is what stops it, at
    // ASSERT_TRUE(made).
    auto line = std::make_unique<TcpLine>(std::move(answer));
    if (!line->listening()) {
        ADD_FAILURE() << "no listener on 127.0.0.1: " << line->why();
        return nullptr;
    }
    if (!line->connect()) {
        ADD_FAILURE() << "no connection to the peer on 127.0.0.1";
        return nullptr;
    }
    return line;
}

}  // namespace

::testing::AssertionResult opened(zentravo::Transport& line)
{
    const zentravo::OpenResult result = line.open();
    if (result.ok()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << line.name() << ": " << zentravo::name(result.step) << ", OS error "
                                         << result.osError << " " << result.detail;
}

void PrintTo(const Transport& transport, std::ostream* out)
{
    *out << transport.name;
}

void PrintTo(Call call, std::ostream* out)
{
    *out << (call == Call::read ? "read" : "readExpected");
}

void PrintTo(const ReadCase& c, std::ostream* out)
{
    *out << c.name;
}

// The 15 cases with both calls give 30 rows. GoogleTest evaluates the generator when it is
// initialized, after static initialization, so kCases is ready even for an instantiation in
// another source file.
std::vector<Param> everyCase(const Transport& transport)
{
    std::vector<Param> params;
    for (const Call call : {Call::read, Call::readExpected}) {
        for (const ReadCase& c : kCases) {
            params.emplace_back(transport, call, c);
        }
    }
    return params;
}

std::string caseName(const ::testing::TestParamInfo<Param>& row)
{
    std::ostringstream call;
    PrintTo(std::get<1>(row.param), &call);
    // GoogleTest wants names that are unique within an instantiation and free of punctuation; the
    // call is appended because each case appears twice.
    return std::string(std::get<2>(row.param).name) + "_" + call.str();
}

TEST_P(TransportRead, ReturnsWhatArrivedWhenTheFirstLimitPasses)
{
    const Transport& transport = std::get<0>(GetParam());
    const Call call = std::get<1>(GetParam());
    const ReadCase& c = std::get<2>(GetParam());
    const std::unique_ptr<Line> made = transport.make(c.answer);
    ASSERT_TRUE(made);
    zentravo::Transport& line = made->transport();
    ASSERT_TRUE(line.setTimeouts(c.timeouts));
    // The clock starts before the write, so the far end cannot begin its delays earlier than
    // `start`, and a correct read cannot seem to fall short of `earliest`.
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(line.write(kRequest.data(), kRequest.size()).ok);
    Bytes got(c.asked);
    const zentravo::Transfer transfer =
        call == Call::read ? line.read(got.data(), got.size()) : line.readExpected(got.data(), got.size());
    const Ms took = zt::reads::since(start);
    // Cutting the buffer to the count makes the comparison cover the length too. A read that got
    // nothing compares equal to {} and must still report ok: running into a limit is not a
    // failure.
    got.resize(transfer.count);
    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(took, c.earliest);
    // Only the slack is scaled, as the timeouts and delays themselves are not. For a window of 50
    // to 250 ms, a time factor of 2 moves the end to 50 + 400 = 450 ms.
    EXPECT_LT(took, c.earliest + scaled(c.latest - c.earliest));
}

std::vector<InterruptParam> everyCall(const Transport& transport)
{
    return {{transport, Call::read}, {transport, Call::readExpected}};
}

std::string callName(const ::testing::TestParamInfo<InterruptParam>& row)
{
    std::ostringstream call;
    PrintTo(std::get<1>(row.param), &call);
    return call.str();
}

// The head of the reply arrives, the rest never; no interval, so only the count, the total or
// the interrupt ends a read.
TEST_P(TransportInterrupt, EndsTheReadAtOnceAndEveryLaterOneUntilCleared)
{
    const Transport& transport = std::get<0>(GetParam());
    const Call call = std::get<1>(GetParam());
    const std::unique_ptr<Line> made = transport.make(whole(kHead));
    ASSERT_TRUE(made);
    zentravo::Transport& line = made->transport();
    // The 4000 ms total is a backstop: a read that ignores the interrupt still ends, but long
    // after the 200 ms at which the interrupt comes.
    ASSERT_TRUE(line.setTimeouts(readTimeouts(0, 0, 4000)));
    // Asks for the whole reply while only its head is sent, so the count cannot end the read. The
    // check inside is an EXPECT because ASSERT macros need a function returning void.
    const auto readNine = [&line, call] {
        Bytes got(kReply.size());
        const zentravo::Transfer transfer =
            call == Call::read ? line.read(got.data(), got.size()) : line.readExpected(got.data(), got.size());
        got.resize(transfer.count);
        EXPECT_TRUE(transfer.ok);
        return got;
    };
    ASSERT_TRUE(line.write(kRequest.data(), kRequest.size()).ok);
    const Ms delay(200);
    // Taken before the thread is created, so its 200 ms sleep cannot end sooner than `start` + 200
    // ms and the lower bound holds.
    Clock::time_point start = Clock::now();
    std::thread interrupter([&line, delay] {
        std::this_thread::sleep_for(delay);
        line.interrupt();
    });
    const Bytes first = readNine();
    Ms took = zt::reads::since(start);
    // No ASSERT may stand between the thread's creation and this join: leaving the test with a
    // joinable thread would terminate the program.
    interrupter.join();
    EXPECT_EQ(first, kHead);
    EXPECT_GE(took, delay);
    EXPECT_LT(took, delay + scaled(Ms(300)));

    start = Clock::now();
    // The interrupt is still set and the 4000 ms total still applies, so a quick empty result can
    // only come from the interrupt.
    EXPECT_EQ(readNine(), Bytes{});
    EXPECT_LT(zt::reads::since(start), scaled(Ms(100)));

    line.clearInterrupt();
    // The first read already took the head and nothing more is sent, so after the clearing a read
    // has to last the full new total of 250 ms. Ending sooner would mean the interrupt is still in
    // force.
    ASSERT_TRUE(line.setTimeouts(readTimeouts(0, 0, 250)));
    start = Clock::now();
    EXPECT_EQ(readNine(), Bytes{});
    took = zt::reads::since(start);
    EXPECT_GE(took, Ms(250));
    EXPECT_LT(took, Ms(250) + scaled(Ms(300)));
}

INSTANTIATE_TEST_SUITE_P(Memory, TransportRead, ::testing::ValuesIn(everyCase({"memory", makeMemoryLine})), caseName);
INSTANTIATE_TEST_SUITE_P(Tcp, TransportRead, ::testing::ValuesIn(everyCase({"tcp", makeTcpLine})), caseName);
INSTANTIATE_TEST_SUITE_P(Memory, TransportInterrupt, ::testing::ValuesIn(everyCall({"memory", makeMemoryLine})),
                         callName);
INSTANTIATE_TEST_SUITE_P(Tcp, TransportInterrupt, ::testing::ValuesIn(everyCall({"tcp", makeTcpLine})), callName);

}  // namespace zt::contract
