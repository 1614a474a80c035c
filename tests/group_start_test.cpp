// zentravo::startTogether on the in-memory transport: a group starts by one broadcast, or no
// member is left loaded to start on a later one.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "memory_line.h"

namespace {

using zt::Answer;
using zt::Bytes;
using zt::Line;
using zt::RegisterDevice;
using zt::withCrc;
using zentravo::Errc;

// Address 0 is the Modbus broadcast and function 6 writes one register: here 1 goes into 0x0108,
// the trigger word. That is the last of the seven registers a motion block fills from 0x0102.
const Bytes kBroadcastTrigger = withCrc({0x00, 0x06, 0x01, 0x08, 0x00, 0x01});
constexpr std::uint8_t kWriteMultiple = 0x10;

// The high word is widened to unsigned before the shift, because a uint16_t promotes to int and
// 0xFFFF shifted by 16 would not fit one. Words 0xFFFF and 0xFFEC give 0xFFFFFFEC, which is -20.
std::int32_t wordsToInt(std::uint16_t high, std::uint16_t low)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(high) << 16 | low);
}

// Inverse of wordsToInt: the high word goes to the lower register address, so -20 is stored as
// 0xFFFF and then 0xFFEC.
void setPair(RegisterDevice& device, std::uint16_t high, std::int32_t value)
{
    device.set(high, static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) >> 16));
    device.set(static_cast<std::uint16_t>(high + 1), static_cast<std::uint16_t>(value & 0xFFFF));
}

std::int32_t targetOf(RegisterDevice& device)
{
    return wordsToInt(device.value(0x0102), device.value(0x0103));
}

std::int32_t positionOf(RegisterDevice& device)
{
    return wordsToInt(device.value(0x0418), device.value(0x0419));
}

// How a station treats its motion-block writes from the n-th (0: the first) on.
enum class Load { taken, silence, refused };
// Cases fill this by position: {true} is a station that answers nothing, and {false, 1,
// Load::silence} takes its first motion-block write and leaves the second and later ones
// unanswered.
struct Station {
    bool silent = false;  // answers nothing at all
    int failFrom = -1;    // none fails when below 0
    Load failing = Load::taken;
};

// Controllers 1 and 2 on one memory line, each a RegisterDevice behaving as its Station says.
struct Pair {
    // The responder keeps a pointer to this Pair, so the object has to stay where it was built for
    // as long as the line may call it.
    Pair(Station one, Station two) : line({}, responder(one, two)), first(line.bus, 1), second(line.bus, 2)
    {
        line.bus->connect();
    }

    // Both stations are copied into the returned function, while the devices and the write counts
    // are reached through this and so stay visible to the tests.
    zt::Responder responder(Station one, Station two)
    {
        return [this, one, two](const Bytes& request) {
            // A broadcast carries address 0, so it ends here too: it gets no reply and is not
            // handed to either device.
            if (request.empty() || (request[0] != 1 && request[0] != 2)) {
                return Answer::silence();
            }
            const int slave = request[0];
            const Station& station = slave == 1 ? one : two;
            RegisterDevice& device = slave == 1 ? *device1 : *device2;
            if (station.silent) {
                return Answer::silence();
            }
            // Loads and put-backs both arrive as function 0x10 and share one count per slave;
            // reads do not advance it.
            if (request.size() > 1 && request[1] == kWriteMultiple) {
                int n = 0;
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    // The old value is taken, so the first write is number 0. With failFrom 1 the
                    // load passes and the put-back that follows it fails.
                    n = loads[slave]++;
                }
                // A failing write returns before the device sees it, so the registers keep what
                // they held. That is why a refused put-back leaves the earlier load's target in
                // place.
                if (station.failFrom >= 0 && n >= station.failFrom) {
                    if (station.failing == Load::silence) {
                        return Answer::silence();
                    }
                    // Slave device busy.
                    return Answer::bytes(withCrc({static_cast<std::uint8_t>(slave), 0x90, 0x06}));
                }
            }
            return device.answer(request);
        };
    }

    // Counts what was sent, not what was accepted: refused and unanswered writes are included.
    std::vector<Bytes> writes() const
    {
        std::vector<Bytes> found;
        for (const Bytes& request : line.sent()) {
            if (request.size() > 1 && request[1] == kWriteMultiple) {
                found.push_back(request);
            }
        }
        return found;
    }

    std::size_t broadcasts() const
    {
        std::size_t n = 0;
        for (const Bytes& request : line.sent()) {
            n += !request.empty() && request[0] == 0 ? 1 : 0;
        }
        return n;
    }

    // Declaration order matters: the devices, the mutex and the counts are used by the line's
    // responder, so they are built before the line and destroyed after it. The two clients come
    // last because they are built on the line's bus.
    std::shared_ptr<RegisterDevice> device1 = std::make_shared<RegisterDevice>(1);
    std::shared_ptr<RegisterDevice> device2 = std::make_shared<RegisterDevice>(2);
    std::mutex mutex;
    std::map<int, int> loads;
    Line line;
    Zentravo_p_rtu_Servo first;
    Zentravo_p_rtu_Servo second;
};

zentravo::MotionBlock toward9000()
{
    zentravo::MotionBlock motion;
    motion.position = 9000;
    motion.speed = 30;
    motion.force = 40;
    return motion;
}

}  // namespace

TEST(StartTogether, ReadsThenLoadsEachUntriggeredThenBroadcastsOnce)
{
    Pair pair({}, {});
    setPair(*pair.device1, 0x0418, 1234);
    setPair(*pair.device2, 0x0418, -20);
    int transactions = 0;
    // The runner passed here must call each transaction it is given; it counts them on the way.
    // Four calls against five frames show that the broadcast does not go through it.
    zentravo::startTogether(*pair.line.bus, {&pair.first, &pair.second}, toward9000(),
                            [&](const std::function<void()>& transaction) {
                                ++transactions;
                                transaction();
                            });
    EXPECT_EQ(transactions, 4) << "two reads and two loads, each through the runner";
    const std::vector<Bytes> sent = pair.line.sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], withCrc({0x01, 0x03, 0x04, 0x18, 0x00, 0x02}));
    EXPECT_EQ(sent[1], withCrc({0x02, 0x03, 0x04, 0x18, 0x00, 0x02}));
    // 9000, speed 30, force 40, parameters 60 and 60, trigger word 0.
    const Bytes block{0x01, 0x02, 0x00, 0x07, 0x0E, 0x00, 0x00, 0x23, 0x28, 0x00, 0x1E,
                      0x00, 0x28, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x00};
    // The two loads share every byte after address and function: start 0x0102, 7 registers, 14
    // data bytes, then the values, with 9000 as 0x00002328. Only the address and the CRC differ.
    Bytes one{0x01, 0x10};
    one.insert(one.end(), block.begin(), block.end());
    Bytes two{0x02, 0x10};
    two.insert(two.end(), block.begin(), block.end());
    EXPECT_EQ(sent[2], withCrc(one));
    EXPECT_EQ(sent[3], withCrc(two));
    EXPECT_EQ(sent[4], kBroadcastTrigger);
}

TEST(StartTogether, NothingSentForAnEmptyGroupOrAMemberOnAnotherBus)
{
    Pair pair({}, {});
    Line other;
    Zentravo_p_rtu_Servo stranger(other.bus, 3);
    zentravo::startTogether(*pair.line.bus, {}, toward9000());
    // The first member is valid and stands ahead of the stranger, yet no request may go out even
    // for it: the whole group is checked before anything is sent.
    const zentravo::Error error =
        zt::errorOf([&] { zentravo::startTogether(*pair.line.bus, {&pair.first, &stranger}, toward9000()); });
    EXPECT_EQ(error.code(), Errc::valueOutOfRange);
    EXPECT_NE(std::string(error.what()).find("slave 3"), std::string::npos) << error.what();
    EXPECT_TRUE(pair.line.sent().empty());
    EXPECT_TRUE(other.sent().empty());
}

// One way for controller 2 to fail a group start, with what must be reported and left in the
// registers. putBack and notPutBack hold slave addresses.
struct FailedStart {
    const char* name;
    Station one;
    Station two;
    Errc code;
    std::vector<int> putBack;
    std::vector<int> notPutBack;
    std::size_t writes;           // motion-block writes sent, put-backs included
    std::int32_t targetOfOne;     // controller 1's target afterwards
    std::string detail;           // after "Zentravo_p_rtu_Servo Error: slave 2: "
};

std::ostream& operator<<(std::ostream& out, const FailedStart& c)
{
    return out << c.name;
}

class StartTogetherFails : public testing::TestWithParam<FailedStart> {};

// Controller 1 stands at 1234, blocked short of an earlier target 5000; controller 2 fails.
TEST_P(StartTogetherFails, NothingBroadcastAndNoMemberLeftLoaded)
{
    const FailedStart& c = GetParam();
    Pair pair(c.one, c.two);
    // Position and old target differ on purpose, so the target read afterwards tells three
    // outcomes apart: 5000 was never loaded, 1234 was put back, 9000 is still loaded.
    setPair(*pair.device1, 0x0418, 1234);
    setPair(*pair.device1, 0x0102, 5000);
    setPair(*pair.device2, 0x0102, 700);

    zentravo::Error thrown(Errc::none, "");
    try {
        zentravo::startTogether(*pair.line.bus, {&pair.first, &pair.second}, toward9000());
        // FAIL returns from the test, so the checks below run only on an error that was caught.
        FAIL() << "it did not throw";
    } catch (const zentravo::GroupStartError& error) {
        EXPECT_EQ(error.slave(), 2);
        EXPECT_EQ(error.cause().code(), c.code);
        EXPECT_EQ(error.putBack(), c.putBack);
        std::vector<int> notPutBack;
        for (const auto& failed : error.notPutBack()) {
            notPutBack.push_back(failed.first);
        }
        EXPECT_EQ(notPutBack, c.notPutBack);
        // Only the Error part is copied, which is enough for the code and the message checked
        // below; the group details have to be checked inside the handler.
        thrown = error;
    }
    EXPECT_EQ(thrown.code(), c.code);
    EXPECT_EQ(std::string(thrown.what()), "Zentravo_p_rtu_Servo Error: slave 2: " + c.detail);
    EXPECT_EQ(pair.broadcasts(), 0u);
    EXPECT_EQ(pair.writes().size(), c.writes);
    EXPECT_EQ(targetOf(*pair.device1), c.targetOfOne);
    EXPECT_NE(targetOf(*pair.device2), 9000) << "the one that failed took no new target";
    EXPECT_EQ(pair.device1->value(0x0108), 0) << "no trigger word loaded";

    // A start of others later on the line reaches these too.
    zentravo::triggerTogether(*pair.line.bus);
    // Skipped where controller 1 was never loaded (target still 5000) or could not be put back
    // (still 9000), since its target then rightly differs from its position.
    if (!c.putBack.empty() && c.putBack.front() == 1) {
        EXPECT_EQ(targetOf(*pair.device1), positionOf(*pair.device1)) << "put back where it stands";
    }
}

// The write counts follow from how far each start got. A failed read comes before any load: 0. A
// refused load is known not to have been taken, so only controller 1 is put back: two loads and
// one put-back, 3. An unanswered load may have been taken, so controller 2 gets a put-back as
// well: 4. In the last case controller 1 takes write 0 and ignores write 1, its put-back, so 3 are
// sent and its target stays 9000.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartTogetherFails,
    testing::Values(
        FailedStart{"SecondAnswersNothing", {}, {true}, Errc::timeout, {}, {}, 0, 5000,
                    "Read timeout (no data); no motion started"},
        FailedStart{"SecondRefusesItsLoad", {}, {false, 0, Load::refused}, Errc::modbusException, {1}, {}, 3, 1234,
                    "Modbus exception (code 6); no motion started; slave 1 put back at its position"},
        FailedStart{"SecondsLoadUnanswered", {}, {false, 0, Load::silence}, Errc::timeout, {1}, {2}, 4, 1234,
                    "Read timeout (no data); no motion started; slave 1 put back at its position; slave 2 could "
                    "not be put back (Read timeout (no data)) and may still start on a later broadcast of the "
                    "trigger"},
        FailedStart{"FirstCannotBePutBack", {false, 1, Load::silence}, {false, 0, Load::refused},
                    Errc::modbusException, {}, {1}, 3, 9000,
                    "Modbus exception (code 6); no motion started; slave 1 could not be put back (Read timeout "
                    "(no data)) and may still start on a later broadcast of the trigger"}),
    [](const testing::TestParamInfo<FailedStart>& param) { return std::string(param.param.name); });
