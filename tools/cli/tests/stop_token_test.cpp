/*
 * Checks the two ways a sleep on a stop token can end: cut short by a request from another thread,
 * which makes sleepUntil return false, or run to its deadline, which makes it return true.
 */
#include "stop_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zentravo::app {
namespace {

using namespace std::chrono_literals;

TEST(StopToken, ARequestWakesASleepAtOnce)
{
    StopToken stop;
    const StopToken::Clock::time_point started = StopToken::Clock::now();
    std::thread requester([&stop] {
        std::this_thread::sleep_for(50ms);
        stop.request(143);
    });
    const bool slept = stop.sleepUntil(started + 60s);
    // The thread holds `stop` by reference and must be joined before either is destroyed.
    requester.join();
    EXPECT_FALSE(slept);
    // Generous: the point is that it did not wait out the minute.
    EXPECT_LT(StopToken::Clock::now() - started, 20s);
    EXPECT_TRUE(stop.requested());
    EXPECT_EQ(stop.exitStatus(), 143);
    EXPECT_FALSE(stop.sleepUntil(StopToken::Clock::now() + 60s)) << "a sleep after the request must not start";
}

TEST(StopToken, WithoutARequestASleepRunsItsTimeAndTheFirstRequestCounts)
{
    StopToken stop;
    EXPECT_TRUE(stop.sleepUntil(StopToken::Clock::now() + 10ms));
    EXPECT_FALSE(stop.requested());
    EXPECT_EQ(stop.exitStatus(), 0);
    EXPECT_TRUE(stop.request(130));
    // The later request is turned down and leaves the status at 130.
    EXPECT_FALSE(stop.request(143));
    EXPECT_EQ(stop.exitStatus(), 130);
}

}  // namespace
}  // namespace zentravo::app
