// Three controllers on one simulated line, a client for each on one shared bus, each client with a
// monitor handing samples to a callback while all three move: a sample must always be the
// client's own controller's, never a reply meant for another client on the bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"
#include "zentravo/sim/server.h"

#include "timing.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One controller's motion. The reported speed (± speed) and current (force / 2) while moving, and
// the target at rest, differ from every other controller's, so a sample tells whose it is.
struct Motion {
    int slave;
    std::int32_t target;
    int speed;
    int force;
};

struct Seen {
    SteadyClock::time_point at;
    zentravo::Sample sample;
};

// The samples one monitor handed over, from its thread.
class Samples {
public:
    zentravo::SampleHandler handler()
    {
        return [this](const zentravo::Sample& sample) {
            const std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({SteadyClock::now(), sample});
        };
    }
    std::vector<Seen> all() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    bool restingAt(std::int32_t target) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (seen_.empty() || seen_.back().sample.error) {
            return false;
        }
        const zentravo::Status& status = seen_.back().sample.status;
        return status.position == target && status.speed == 0 && status.current == 0;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Where a sample stands in its controller's motion: before it, under way, or at rest at the
// target. Anything else is not this controller's.
enum class Phase { before, moving, arrived, foreign };

Phase phaseOf(const zentravo::Status& status, const Motion& motion)
{
    const int direction = motion.target > 0 ? 1 : -1;
    if (status.speed == 0 && status.current == 0) {
        if (status.position == 0) {
            return Phase::before;
        }
        return status.position == motion.target ? Phase::arrived : Phase::foreign;
    }
    const bool onTheWay = direction > 0 ? status.position >= 0 && status.position < motion.target
                                        : status.position <= 0 && status.position > motion.target;
    if (status.speed == direction * motion.speed && status.current == motion.force / 2 && onTheWay) {
        return Phase::moving;
    }
    return Phase::foreign;
}

std::string describe(const zentravo::Status& status)
{
    return "position " + std::to_string(status.position) + ", speed " + std::to_string(status.speed) + ", current " +
           std::to_string(status.current);
}

}  // namespace

TEST(SharedBusMonitors, EachMonitorSeesOnlyItsOwnControllerWhileAllMove)
{
    // About two seconds each at 1000-2000 units per second; directions, speeds, forces and
    // targets all differ.
    const Motion motions[] = {
        {1, 2000, 10, 20},
        {2, -3000, 15, 40},
        {3, 4000, 20, 60},
    };
    zentravo::sim::ServerSettings settings;
    settings.addresses = {1, 2, 3};
    zentravo::sim::BackgroundSimulator sim(settings);
    const std::shared_ptr<zentravo::Bus> bus = zentravo::Bus::serial(sim.path(), 115200, 1.0);
    // Replies end at their length, so the three monitors poll many times during the motions.
    bus->setLengthFraming(true);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;

    std::vector<std::unique_ptr<Zentravo_p_rtu_Servo>> clients;
    std::vector<std::unique_ptr<Samples>> samples;
    for (const Motion& motion : motions) {
        clients.push_back(std::make_unique<Zentravo_p_rtu_Servo>(bus, motion.slave));
        clients.back()->setOutput([](zentravo::Channel, const std::string&) {});
        samples.push_back(std::make_unique<Samples>());
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i]->startMonitoring(0.02, samples[i]->handler());
    }
    std::this_thread::sleep_for(milliseconds(100));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Motion& motion = motions[i];
        clients[i]->moveTo(motion.target, motion.speed, motion.force, 60, 60, true);
    }
    const auto deadline = SteadyClock::now() + std::chrono::seconds(15);
    bool allArrived = false;
    while (!allArrived && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
        allArrived = true;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            allArrived = allArrived && samples[i]->restingAt(motions[i].target);
        }
    }
    for (const std::unique_ptr<Zentravo_p_rtu_Servo>& client : clients) {
        client->stopMonitoring();
    }
    EXPECT_TRUE(allArrived) << "not every monitor saw its controller at rest at its target";

    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Motion& motion = motions[i];
        SCOPED_TRACE("slave " + std::to_string(motion.slave));
        const std::vector<Seen> seen = samples[i]->all();
        ASSERT_FALSE(seen.empty());
        Phase phase = Phase::before;
        std::int32_t travelled = 0;  // along the motion's direction, never back
        int moving = 0;
        SteadyClock::duration longestGap{};
        for (std::size_t n = 0; n < seen.size(); ++n) {
            const zentravo::Sample& sample = seen[n].sample;
            if (n > 0) {
                longestGap = std::max(longestGap, seen[n].at - seen[n - 1].at);
            }
            ASSERT_FALSE(sample.error) << "sample " << n << ": " << sample.error->what();
            const Phase now = phaseOf(sample.status, motion);
            ASSERT_TRUE(now != Phase::foreign) << "sample " << n << " is not this controller's: " << describe(sample.status);
            ASSERT_TRUE(now >= phase)
                << "sample " << n << " goes back in the motion: " << describe(sample.status);
            const std::int32_t along = motion.target > 0 ? sample.status.position : -sample.status.position;
            ASSERT_GE(along, travelled) << "sample " << n << " goes back: " << describe(sample.status);
            phase = now;
            travelled = along;
            moving += now == Phase::moving ? 1 : 0;
        }
        EXPECT_TRUE(phase == Phase::arrived) << "the last sample is not at the target";
        // A two-second motion polled every 20 ms plus the others' transactions.
        EXPECT_GE(moving, 5) << "of " << seen.size() << " samples";
        EXPECT_LT(longestGap, zt::scaled(milliseconds(1000))) << "the monitor went quiet";
        EXPECT_EQ(clients[i]->readPosition(), motion.target);
    }
}
