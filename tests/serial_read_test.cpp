// Reads on a POSIX serial line, against a pseudo-terminal whose master the test writes: a read of
// bytes that are all due wakes its caller once however they arrive (the limits it keeps when they
// stop short are in the transports' common table, transport_contract_test.cpp); a plain read
// after it wakes at the first byte again. Wake-ups
// are counted as the kernel counts this thread's read() calls (/proc/thread-self/io), one per
// return of poll(), or its voluntary context switches (/proc/thread-self/status), one per sleep.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "timing.h"
#include "zentravo/serial_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// How late past its limit a read may end on a loaded machine (widened under a sanitizer).
Ms late()
{
    return zt::scaled(Ms(40));
}

// The read() calls this thread has made so far, or -1 where the kernel does not count them.
long readCalls()
{
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") {
            return value;
        }
    }
    return -1;
}

// The times this thread has gone to sleep so far, or -1 where the kernel does not count them.
long sleeps()
{
    std::ifstream status("/proc/thread-self/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "voluntary_ctxt_switches:" && status >> value) {
            return value;
        }
    }
    return -1;
}

// The read() calls `body` makes, less the ones reading the count takes.
template <typename Body>
long readCallsOf(Body body)
{
    const long before = readCalls();
    const long overhead = readCalls() - before;
    const long start = readCalls();
    body();
    return readCalls() - start - overhead;
}

class Line : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        port_ = zentravo::makeSerialTransport(::ptsname(master_), 115200);
        ASSERT_EQ(port_->open().step, zentravo::Errc::none);
    }
    void TearDown() override
    {
        if (writer_.joinable()) {
            writer_.join();
        }
        if (port_) {
            port_->close();
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    void timeouts(std::uint32_t intervalMs, std::uint32_t totalMs)
    {
        zentravo::Timeouts t;
        t.readIntervalMs = intervalMs;
        t.readTotalConstantMs = totalMs;
        t.writeTotalConstantMs = 1000;
        ASSERT_TRUE(port_->setTimeouts(t));
    }

    // Writes `count` bytes (1, 2, ...) one at a time, `gap` apart, the first after `gap`; `last`
    // is the time the last one was written.
    void sendBytes(int count, Ms gap)
    {
        writer_ = std::thread([this, count, gap] {
            for (int i = 1; i <= count; ++i) {
                std::this_thread::sleep_for(gap);
                const std::uint8_t byte = static_cast<std::uint8_t>(i);
                ASSERT_EQ(::write(master_, &byte, 1), 1);
                last_ = Clock::now();
            }
        });
    }
    Clock::time_point lastSent()
    {
        writer_.join();
        return last_;
    }

    int master_ = -1;
    std::unique_ptr<zentravo::Transport> port_;
    std::thread writer_;
    Clock::time_point last_;
};

TEST_F(Line, BytesThatAreAllDueWakeTheReaderOnceWhereAPlainReadWakesAtEachByte)
{
    if (readCalls() < 0) {
        GTEST_SKIP() << "this kernel does not count a thread's read() calls";
    }
    timeouts(500, 2000);
    std::uint8_t buffer[5] = {};
    zentravo::Transfer got;

    sendBytes(5, Ms(20));
    const long whole = readCallsOf([&] { got = port_->readExpected(buffer, sizeof buffer); });
    lastSent();
    EXPECT_TRUE(got.ok);
    ASSERT_EQ(got.count, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(whole, 1);

    // The same bytes to a plain read: one wake-up each, so the count above counts wake-ups.
    sendBytes(5, Ms(20));
    const long plain = readCallsOf([&] { got = port_->read(buffer, sizeof buffer); });
    lastSent();
    ASSERT_EQ(got.count, 5u);
    EXPECT_EQ(plain, 5);
}

// Linux's tty layer hands a read 64 bytes at a time, and goes on past them only while VMIN is
// no more than 64: a reply longer than that, all come, is still one read.
TEST_F(Line, AWholeReadOfMoreThan64BytesTakesAllThatCameInOneRead)
{
    if (readCalls() < 0) {
        GTEST_SKIP() << "this kernel does not count a thread's read() calls";
    }
    // The same line, opened before the port takes it for itself, shows what waits in its input.
    port_->close();
    const int watch = ::open(::ptsname(master_), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_EQ(port_->open().step, zentravo::Errc::none);
    timeouts(500, 2000);
    std::vector<std::uint8_t> sent(255);
    std::iota(sent.begin(), sent.end(), std::uint8_t{0});
    ASSERT_EQ(::write(master_, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    const Clock::time_point giveUp = Clock::now() + zt::scaled(Ms(2000));
    int waiting = 0;
    while (::ioctl(watch, FIONREAD, &waiting) == 0 && waiting < 255 && Clock::now() < giveUp) {
        std::this_thread::sleep_for(Ms(1));
    }
    ::close(watch);
    ASSERT_EQ(waiting, 255);

    std::vector<std::uint8_t> buffer(sent.size());
    zentravo::Transfer got;
    const long calls = readCallsOf([&] { got = port_->readExpected(buffer.data(), buffer.size()); });
    EXPECT_TRUE(got.ok);
    ASSERT_EQ(got.count, sent.size());
    EXPECT_EQ(buffer, sent);
    EXPECT_EQ(calls, 1);
}

// A tty wakes a reader waiting in poll() at every byte it takes, whatever VMIN says. The rest of
// a reply that comes at the line's pace (here 9600 bit/s, 1.04 ms a byte) is slept through
// instead, short of its last byte, which a poll then waits for: a few sleeps, not one a byte.
TEST_F(Line, TheRestOfAReplyAtTheLinesPaceIsSleptThroughNotWokenByteByByte)
{
    if (sleeps() < 0) {
        GTEST_SKIP() << "this kernel does not count a thread's sleeps";
    }
    port_->close();
    port_ = zentravo::makeSerialTransport(::ptsname(master_), 9600);
    ASSERT_EQ(port_->open().step, zentravo::Errc::none);
    timeouts(500, 2000);
    constexpr int kBytes = 40;
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / 9600);
    writer_ = std::thread([this, byteTime] {
        // At absolute times, so that a late wake-up of this thread does not slow the pace.
        const Clock::time_point start = Clock::now();
        for (int i = 1; i <= kBytes; ++i) {
            std::this_thread::sleep_until(start + byteTime * i);
            const std::uint8_t byte = static_cast<std::uint8_t>(i);
            ASSERT_EQ(::write(master_, &byte, 1), 1);
        }
    });
    std::uint8_t buffer[kBytes] = {};
    ASSERT_EQ(port_->readExpected(buffer, 2).count, 2u);
    zentravo::Transfer got;
    const long before = sleeps();
    got = port_->readExpected(buffer + 2, kBytes - 2);
    const long slept = sleeps() - before;
    writer_.join();
    EXPECT_TRUE(got.ok);
    ASSERT_EQ(got.count, static_cast<std::size_t>(kBytes - 2));
    for (int i = 0; i < kBytes; ++i) {
        EXPECT_EQ(buffer[i], i + 1) << "byte " << i;
    }
    EXPECT_LT(slept, (kBytes - 2) / 2) << "sleeps for " << kBytes - 2 << " bytes";
}

TEST_F(Line, APlainReadAfterAWholeOneWakesAtTheFirstByteAgain)
{
    timeouts(30, 2000);
    std::uint8_t buffer[8] = {};
    sendBytes(2, Ms(5));
    ASSERT_EQ(port_->readExpected(buffer, 2).count, 2u);
    lastSent();

    // Room for 8 with one coming: the read ends 30 ms after it, not at the total.
    sendBytes(1, Ms(5));
    const zentravo::Transfer got = port_->read(buffer, sizeof buffer);
    const Clock::time_point end = Clock::now();
    const Clock::duration after = end - lastSent();
    ASSERT_EQ(got.count, 1u);
    EXPECT_GE(after, Ms(30));
    EXPECT_LE(after, Ms(30) + late());
}

TEST_F(Line, AHangUpDuringAWholeReadFailsIt)
{
    timeouts(500, 5000);
    std::uint8_t buffer[5] = {};
    writer_ = std::thread([this] {
        std::this_thread::sleep_for(Ms(20));
        const std::uint8_t byte = 1;
        ASSERT_EQ(::write(master_, &byte, 1), 1);
        std::this_thread::sleep_for(Ms(20));
        ::close(master_);
        master_ = -1;
    });
    const Clock::time_point start = Clock::now();
    const zentravo::Transfer got = port_->readExpected(buffer, sizeof buffer);
    EXPECT_FALSE(got.ok);
    EXPECT_LT(Clock::now() - start, zt::scaled(Ms(400)));
}

// A write the driver did not take whole may leave bytes queued toward the line; the purge before
// the next request drops them, so that they cannot run into it. Nobody reads the other end here,
// so the driver fills up and the write ends short.
TEST_F(Line, APurgeAfterAWriteThatDidNotFinishDropsWhatItLeftQueued)
{
    zentravo::Timeouts t;
    t.readTotalConstantMs = 100;
    t.writeTotalConstantMs = 50;
    ASSERT_TRUE(port_->setTimeouts(t));
    const std::vector<std::uint8_t> frame(1 << 18, 0x55);
    const zentravo::Transfer sent = port_->write(frame.data(), frame.size());
    ASSERT_TRUE(sent.ok);
    ASSERT_LT(sent.count, frame.size());
    port_->purge();

    ASSERT_EQ(::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK), 0);
    std::size_t arrived = 0;
    std::uint8_t buffer[4096];
    for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) {
        arrived += static_cast<std::size_t>(n);
    }
    EXPECT_LT(arrived, sent.count);
}

}  // namespace
