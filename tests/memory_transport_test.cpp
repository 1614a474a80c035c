// The in-memory transport against the timeout rules of a serial port, in real time. What a read
// returns follows from the script alone; only how long it takes depends on the machine, so the
// time bounds below leave wide margins and each case is built so that a wrong rule would land
// far outside them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

#include "transport_reads.h"
#include "zentravo/memory_transport.h"

namespace {

using zentravo::Errc;
using zentravo::MemoryTransport;
using zentravo::Timeouts;
using zentravo::Transfer;
using Answer = MemoryTransport::Answer;
using Bytes = MemoryTransport::Bytes;
using Clock = MemoryTransport::Clock;
using Ms = std::chrono::milliseconds;
using zt::reads::Got;
using zt::reads::readTimeouts;
using zt::reads::readUpTo;
using zt::reads::since;

const Bytes kRequest = zt::reads::request();
const Bytes kReply = zt::reads::reply();
// kHead and kTail are the two parts of kReply, cut after four bytes. Tests send them apart to see
// which part a read, a purge or a close took.
const Bytes kHead = zt::reads::head();
const Bytes kTail = zt::reads::tail();
const Timeouts kClientTimeouts = zt::reads::clientTimeouts();

Transfer writeRequest(MemoryTransport& line)
{
    return line.write(kRequest.data(), kRequest.size());
}

// The ASSERTs return from this helper only, so a test goes on after a failure here, though it is
// marked failed. The order matters: setTimeouts() is refused while the line is not open.
void openWith(MemoryTransport& line, const Timeouts& timeouts)
{
    ASSERT_EQ(line.open().step, Errc::none);
    ASSERT_TRUE(line.setTimeouts(timeouts));
}

// ---------------------------------------------------------------------------------------------
// Reads beyond the rules every transport keeps (transport_contract_test.cpp)

TEST(MemoryTransport, ReadTakesWhatItAsksAndWaitingBytesStartTheInterval)
{
    MemoryTransport line("COM3", {Answer::bytes(kReply)});
    openWith(line, kClientTimeouts);
    ASSERT_TRUE(writeRequest(line).ok);
    // Four bytes satisfy the request, so this read ends by count and leaves the tail waiting.
    EXPECT_EQ(readUpTo(line, 4).bytes, kHead);
    // The rest has waited longer than the interval; a port still gives it the interval from
    // when the read took it, not from when it arrived.
    std::this_thread::sleep_for(Ms(80));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(readUpTo(line, 9).bytes, kTail);
    // The tail is shorter than the 9 bytes asked, so the interval has to end the read. Counted
    // from the arrival, it would have run out during the 80 ms sleep and the read would return at
    // once.
    EXPECT_GE(since(start), Ms(50));
}

TEST(MemoryTransport, AnswersAndInjectedBytesArriveInTheOrderTheyAreDue)
{
    // The first answer is late, so the second, and the stray bytes, come before it.
    const Bytes first{0xA1, 0xA2};
    const Bytes second{0xB1};
    const Bytes stray{0xC1, 0xC2, 0xC3};
    MemoryTransport line("COM3", {Answer::bytes(first, Ms(300)), Answer::bytes(second, Ms(10))});
    // The arguments are the interval, the time per byte and the constant, in ms. All zero means no
    // time limit, so the read below blocks until its six bytes are there.
    openWith(line, readTimeouts(0, 0, 0));
    ASSERT_TRUE(writeRequest(line).ok);
    ASSERT_TRUE(writeRequest(line).ok);
    line.inject(stray, Ms(150));
    // Due times are about 10 ms for B1, 150 ms for the C bytes and 300 ms for the A bytes, and
    // that is the order read, whatever the order of the requests.
    EXPECT_EQ(readUpTo(line, 6).bytes, (Bytes{0xB1, 0xC1, 0xC2, 0xC3, 0xA1, 0xA2}));
}

TEST(MemoryTransport, PurgeDiscardsWhatArrivedButNotWhatIsStillDue)
{
    MemoryTransport line("COM3", {Answer::split(kHead, Ms(100), kTail), Answer::bytes(kReply, Ms(300))});
    openWith(line, kClientTimeouts);

    ASSERT_TRUE(writeRequest(line).ok);
    // The head arrived with the write and is dropped. The tail, due 100 ms after the request, is
    // not yet there to be purged.
    line.purge();
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(readUpTo(line, 9).bytes, kTail);
    EXPECT_GE(since(start), Ms(100));

    // A read gives up before the answer; the answer comes after the purge all the same.
    ASSERT_TRUE(writeRequest(line).ok);
    // A total limit of 50 ms ends the next read well before the reply due at 300 ms.
    ASSERT_TRUE(line.setTimeouts(readTimeouts(50, 0, 50)));
    EXPECT_EQ(readUpTo(line, 9).bytes, Bytes{});
    line.purge();
    ASSERT_TRUE(line.setTimeouts(kClientTimeouts));
    EXPECT_EQ(readUpTo(line, 9).bytes, kReply);
    EXPECT_EQ(line.purges(), 2u);
}

// ---------------------------------------------------------------------------------------------
// A broken line

TEST(MemoryTransport, AfterAHangUpReadsAndWritesFailAtOnce)
{
    MemoryTransport line("COM3", {Answer::hangUpAfter(kHead)});
    // The limits are long on purpose: a read that waited them out after the hang-up would break
    // the 250 ms bound below.
    openWith(line, readTimeouts(500, 10, 2000));
    ASSERT_TRUE(writeRequest(line).ok);
    // One clock covers both reads and the write between them, so a delay in any of the three
    // counts.
    const Clock::time_point start = Clock::now();
    const Got got = readUpTo(line, 9);
    EXPECT_FALSE(got.transfer.ok);
    EXPECT_EQ(got.bytes, kHead) << "what came before the hang-up is read";
    const Transfer written = writeRequest(line);
    EXPECT_FALSE(written.ok);
    EXPECT_EQ(written.count, 0u);
    const Got again = readUpTo(line, 9);
    EXPECT_FALSE(again.transfer.ok);
    EXPECT_EQ(again.transfer.count, 0u);
    // The interval alone would be 500 ms.
    EXPECT_LT(since(start), Ms(250));
    EXPECT_EQ(line.requests().size(), 1u) << "a write on a broken line reaches no controller";

    // Opened again, the line works.
    ASSERT_EQ(line.open().step, Errc::none);
    EXPECT_TRUE(writeRequest(line).ok);
    // The request log survives the reopening, so the new request adds to the one sent before the
    // hang-up.
    EXPECT_EQ(line.requests().size(), 2u);
}

TEST(MemoryTransport, HangUpWakesAWaitingRead)
{
    // Only the hang-up can end these reads before their 3 s limit.
    const Timeouts patient = readTimeouts(0, 0, 3000);
    {
        SCOPED_TRACE("scripted, 60 ms after the request");
        MemoryTransport line("COM3", {Answer::hangUpAfter({}, Ms(60))});
        openWith(line, patient);
        // Taken before the write, so the 60 ms counted from the request cannot look shorter than
        // it is.
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(writeRequest(line).ok);
        EXPECT_FALSE(readUpTo(line, 9).transfer.ok);
        EXPECT_GE(since(start), Ms(60));
        EXPECT_LT(since(start), Ms(1500));
    }
    {
        SCOPED_TRACE("from another thread");
        MemoryTransport line("COM3");
        openWith(line, patient);
        const Clock::time_point start = Clock::now();
        // The main thread goes on to the read while this one sleeps, so the hang-up has to wake a
        // read that is already waiting.
        std::thread breaker([&line] {
            std::this_thread::sleep_for(Ms(60));
            line.hangUp();
        });
        EXPECT_FALSE(readUpTo(line, 9).transfer.ok);
        // A joinable std::thread ends the program when it is destroyed. Keep the check before the
        // join an EXPECT, since an ASSERT could return past it.
        breaker.join();
        EXPECT_GE(since(start), Ms(60));
        EXPECT_LT(since(start), Ms(1500));
    }
}

TEST(MemoryTransport, BytesStillDueAtAHangUpNeverArrive)
{
    MemoryTransport line("COM3", {Answer::bytes(kReply, Ms(50))});
    openWith(line, kClientTimeouts);
    ASSERT_TRUE(writeRequest(line).ok);
    line.hangUp();
    EXPECT_FALSE(readUpTo(line, 9).transfer.ok);
    // 150 ms is well past the 50 ms at which the reply was due, so a reply that was merely late
    // would be caught.
    EXPECT_FALSE(line.waitAnswered(1, Ms(150)));
    // The request itself is on record, with no arrival times for its answer.
    EXPECT_TRUE(line.chunkTimes(0).empty());
}

// ---------------------------------------------------------------------------------------------
// Opening, closing and the faults a test asks for

TEST(MemoryTransport, OpenFailsAtTheStepAsked)
{
    struct Step {
        Errc step;
        unsigned long osError;
    };
    // The transport must report the failing step and the OS error exactly as given to failOpen().
    for (const Step& s : {Step{Errc::openFailed, 2}, Step{Errc::getStateFailed, 0}, Step{Errc::setStateFailed, 0}}) {
        SCOPED_TRACE(zentravo::name(s.step));
        MemoryTransport line("COM7", {Answer::bytes(kReply)});
        line.failOpen(s.step, s.osError);
        const zentravo::OpenResult opened = line.open();
        EXPECT_EQ(opened.step, s.step);
        EXPECT_FALSE(line.isOpen());
        EXPECT_EQ(opened.osError, s.osError);
        // After a failed open the line counts as closed: writes, reads and setTimeouts() are all
        // refused.
        EXPECT_FALSE(writeRequest(line).ok);
        EXPECT_FALSE(readUpTo(line, 9).transfer.ok);
        EXPECT_FALSE(line.setTimeouts(kClientTimeouts));

        // Errc::none takes the fault away, so the same transport can open.
        line.failOpen(Errc::none);
        EXPECT_EQ(line.open().step, Errc::none);
        EXPECT_TRUE(line.isOpen());
        // The failed attempt counts as an open too.
        EXPECT_EQ(line.opens(), 2u);
        EXPECT_TRUE(line.requests().empty());
    }
    MemoryTransport line("COM7");
    // Errc::timeout is no step of opening, so asking for it is a mistake in the test and throws.
    EXPECT_THROW(line.failOpen(Errc::timeout), std::invalid_argument);
}

TEST(MemoryTransport, SetupCallsAreRecordedAndSetTimeoutsFailsWhenAsked)
{
    MemoryTransport line("COM3");
    openWith(line, readTimeouts(0, 10, 40));
    line.failSetTimeouts(true);
    EXPECT_FALSE(line.setTimeouts(readTimeouts(0, 0, 2000)));
    EXPECT_EQ(line.timeouts().readTotalConstantMs, 40u) << "a failed call changes nothing";
    // The limit in force is still 10 ms x 2 + 40 ms, not 2 s.
    const Clock::time_point start = Clock::now();
    // Asking for two bytes matters, because the per-byte part of the limit is multiplied by the
    // number asked for: 2 x 10 + 40 = 60 ms.
    EXPECT_EQ(readUpTo(line, 2).transfer.count, 0u);
    EXPECT_GE(since(start), Ms(60));
    EXPECT_LT(since(start), Ms(1000));
    line.failSetTimeouts(false);
    EXPECT_TRUE(line.setTimeouts(readTimeouts(0, 0, 7)));
    EXPECT_EQ(line.timeouts().readTotalConstantMs, 7u);

    // Low latency is refused in both directions, but each call is recorded with its argument, in
    // order.
    EXPECT_FALSE(line.setLowLatency(true));
    EXPECT_FALSE(line.setLowLatency(false));
    EXPECT_EQ(line.lowLatencyCalls(), (std::vector<bool>{true, false}));
}

TEST(MemoryTransport, FailedWritesReachNoController)
{
    MemoryTransport line("COM3", {Answer::bytes(kReply)});
    openWith(line, kClientTimeouts);
    line.failWrites(Transfer{false, 0});
    const Transfer broken = writeRequest(line);
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.count, 0u);
    // A short write: the call succeeds but takes 3 bytes. It must count as no request, just like
    // the failed write above.
    line.failWrites(Transfer{true, 3});
    const Transfer shortWrite = writeRequest(line);
    EXPECT_TRUE(shortWrite.ok);
    EXPECT_EQ(shortWrite.count, 3u);
    EXPECT_TRUE(line.requests().empty());

    // std::nullopt ends the fault. Until then it applies to each write.
    line.failWrites(std::nullopt);
    const Transfer whole = writeRequest(line);
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.count, kRequest.size());
    EXPECT_EQ(readUpTo(line, 9).bytes, kReply) << "the script's first answer went to the first request it saw";
}

TEST(MemoryTransport, CloseLosesWhatArrivedAndWhatComesWhileClosed)
{
    MemoryTransport line("COM3", {Answer::bytes(kHead), Answer::bytes(kTail, Ms(60)), Answer::bytes(kReply, Ms(300))});
    // No interval: the read below waits for 9 bytes, whichever come.
    openWith(line, readTimeouts(0, 0, 3000));
    ASSERT_TRUE(writeRequest(line).ok);  // kHead arrives at once
    ASSERT_TRUE(writeRequest(line).ok);  // kTail 60 ms later
    ASSERT_TRUE(writeRequest(line).ok);  // kReply 300 ms later
    // The head has arrived and is lost with the close. The tail falls due at 60 ms, while the line
    // is closed, and the full reply only at 300 ms, after the reopening at about 100 ms.
    line.close();
    EXPECT_FALSE(line.isOpen());
    std::this_thread::sleep_for(Ms(100));
    ASSERT_EQ(line.open().step, Errc::none);
    // Any byte left from the first two answers would come first and push part of the reply out of
    // the 9 bytes read.
    EXPECT_EQ(readUpTo(line, 9).bytes, kReply) << "nothing of the first two, all of the one due after the reopening";
}

// ---------------------------------------------------------------------------------------------
// The controller's side: script, responder, inspection

TEST(MemoryTransport, ScriptThenFallbackThenSilence)
{
    std::vector<Bytes> seen;
    // Captures seen by reference, so seen is declared before the line that keeps this responder.
    const auto echo = [&seen](const Bytes& request) {
        seen.push_back(request);
        return Answer::bytes(request);
    };
    const Bytes second{0x01, 0x06, 0x01, 0x08, 0x00, 0x01, 0xC8, 0x34};
    MemoryTransport line("COM3", {Answer::split(kHead, Ms(30), kTail)}, echo);
    openWith(line, kClientTimeouts);
    ASSERT_TRUE(writeRequest(line).ok);
    EXPECT_EQ(readUpTo(line, 9).bytes, kReply);
    ASSERT_TRUE(line.write(second.data(), second.size()).ok);
    EXPECT_EQ(readUpTo(line, 8).bytes, second);
    EXPECT_EQ(seen, std::vector<Bytes>{second}) << "the responder is asked once the script is used up";

    const std::vector<MemoryTransport::Request> requests = line.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, kRequest);
    EXPECT_EQ(requests[1].bytes, second);
    EXPECT_LE(requests[0].at, requests[1].at);
    // Chunks arrive at exactly their due times, counted from the request.
    EXPECT_EQ(line.chunkTimes(0), (std::vector<Clock::time_point>{requests[0].at, requests[0].at + Ms(30)}));
    EXPECT_EQ(line.chunkTimes(1), std::vector<Clock::time_point>{requests[1].at});

    MemoryTransport silent("COM3", {Answer::bytes(kReply)});
    openWith(silent, readTimeouts(50, 0, 60));
    ASSERT_TRUE(writeRequest(silent).ok);
    EXPECT_EQ(readUpTo(silent, 9).bytes, kReply);
    ASSERT_TRUE(writeRequest(silent).ok);
    EXPECT_EQ(readUpTo(silent, 9).bytes, Bytes{}) << "no fallback: silence";
}

TEST(MemoryTransport, NegativeDelayIsRefusedWithItsName)
{
    // The constructor accepts the bad delay. It is refused when the write takes this answer from
    // the script, so the exception comes out of writeRequest().
    MemoryTransport line("COM9", {Answer::bytes(kReply, Ms(-5))});
    openWith(line, kClientTimeouts);
    try {
        writeRequest(line);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "MemoryTransport COM9: a chunk's delay is negative (-5 ms)");
    }
}

TEST(MemoryTransport, InspectionFromAnotherThreadWhileTheClientWorks)
{
    MemoryTransport line("COM3", [](const Bytes& request) { return Answer::bytes(request, Ms(10)); });
    openWith(line, kClientTimeouts);
    // Filled by the client thread and read after the join, so it needs no lock. The line itself is
    // used by both threads at once.
    std::vector<Got> replies;
    std::thread client([&] {
        for (int i = 0; i < 3; ++i) {
            line.purge();
            writeRequest(line);
            replies.push_back(readUpTo(line, kRequest.size()));
        }
    });
    EXPECT_TRUE(line.waitForRequests(3, Ms(5000)));
    EXPECT_TRUE(line.waitAnswered(3, Ms(5000)));
    // The client may still be inside its last read here, so this also tests a copy taken while the
    // line is in use.
    const std::vector<MemoryTransport::Request> requests = line.requests();
    // Joined before the ASSERT below, which could otherwise return with the thread still joinable
    // and end the program.
    client.join();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(line.chunkTimes(i), std::vector<Clock::time_point>{requests[i].at + Ms(10)});
        EXPECT_EQ(replies[i].bytes, kRequest);
    }
    EXPECT_EQ(line.purges(), 3u);

    const Clock::time_point start = Clock::now();
    // No fourth request comes, so the wait has to last its full 50 ms before it returns false.
    EXPECT_FALSE(line.waitForRequests(4, Ms(50)));
    EXPECT_GE(since(start), Ms(50));
}

// ---------------------------------------------------------------------------------------------
// Waiting costs no processor time

TEST(MemoryTransport, WaitingReadsSleep)
{
    // std::clock is the process's processor time where it can tell (POSIX); on Windows it counts
    // wall time, and nothing standard does better. This test runs no other thread.
    const std::clock_t calibrate = std::clock();
    std::this_thread::sleep_for(Ms(100));
    if (static_cast<double>(std::clock() - calibrate) / CLOCKS_PER_SEC > 0.05) {
        GTEST_SKIP() << "std::clock counts time asleep here, so it cannot tell a sleep from a spin";
    }
    MemoryTransport line("COM3", {Answer::silence(), Answer::bytes(kReply, Ms(300))});
    const std::clock_t cpuBefore = std::clock();
    const Clock::time_point start = Clock::now();
    // The 50 ms interval needs a first byte to start it. With silence, the 300 ms total is what
    // ends the read.
    openWith(line, readTimeouts(50, 0, 300));
    ASSERT_TRUE(writeRequest(line).ok);
    EXPECT_EQ(readUpTo(line, 9).transfer.count, 0u);  // silence until the total limit
    ASSERT_TRUE(line.setTimeouts(readTimeouts(0, 0, 0)));
    ASSERT_TRUE(writeRequest(line).ok);
    EXPECT_EQ(readUpTo(line, 9).bytes, kReply);  // no limit, until the late reply
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    // 300 ms of silence and 300 ms until the late reply make 0.6 s, the time both reads must
    // really have waited.
    EXPECT_GE(wall, 0.6);
    // For 0.6 s of waiting this allows 0.15 s of processor time, while a read that spun would use
    // close to all 0.6 s.
    EXPECT_LT(cpu, 0.25 * wall) << "a waiting read must sleep, not spin";
}

}  // namespace
