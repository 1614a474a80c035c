#include "events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using zentravo::web::EventLog;
using namespace std::chrono_literals;

TEST(EventLog, EachReaderFromItsOwnPlace)
{
    EventLog log;
    std::uint64_t early = log.next();
    log.push("a");
    std::uint64_t late = log.next();
    log.push("b");
    EXPECT_EQ(log.since(early, 0ms), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(log.since(late, 0ms), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(log.since(late, 0ms).empty());
}

TEST(EventLog, AReaderFarBehindGoesOnFromTheOldestKept)
{
    EventLog log;
    std::uint64_t place = log.next();
    for (std::size_t i = 0; i < EventLog::kCapacity + 10; ++i) {
        log.push(std::to_string(i));
    }
    const auto events = log.since(place, 0ms);
    ASSERT_EQ(events.size(), EventLog::kCapacity);
    EXPECT_EQ(events.front(), "10");
    EXPECT_EQ(events.back(), std::to_string(EventLog::kCapacity + 9));
}

TEST(EventLog, CloseWakesAWaitingReader)
{
    EventLog log;
    std::uint64_t place = log.next();
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        log.close();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(log.since(place, std::chrono::milliseconds(60000)).empty());
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(log.closed());
}

}  // namespace
