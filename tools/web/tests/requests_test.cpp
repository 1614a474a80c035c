#include "requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zentravo/motion.h"
#include "zentravo/scan.h"

namespace {

using zentravo::web::MoveRequest;
using zentravo::web::readMove;
using zentravo::web::readRegisterRead;
using zentravo::web::readRegisterWrite;
using zentravo::web::readScan;
using zentravo::web::ScanRequest;

const std::vector<int> kLine = {1, 2, 5};

TEST(ReadMove, LeftOutValuesTakeTheLibrarysDefaults)
{
    const auto read = readMove(R"({"slaves":[2],"position":-9000})", kLine);
    ASSERT_TRUE(std::holds_alternative<MoveRequest>(read)) << std::get<std::string>(read);
    const MoveRequest& request = std::get<MoveRequest>(read);
    EXPECT_EQ(request.slaves, std::vector<int>{2});
    EXPECT_EQ(request.motion.position, -9000);
    EXPECT_EQ(request.motion.speed, zentravo::kDefaultSpeed);
    EXPECT_EQ(request.motion.force, zentravo::kDefaultForce);
    EXPECT_EQ(request.motion.paramA, zentravo::kDefaultParamA);
    EXPECT_EQ(request.motion.paramB, zentravo::kDefaultParamB);
}

TEST(ReadMove, TheEndsOfEachRangeAreTaken)
{
    const auto read = readMove(R"({"slaves":[5,1],"position":-2147483648,"speed":0,"force":100,"a":0,"b":65535})", kLine);
    ASSERT_TRUE(std::holds_alternative<MoveRequest>(read)) << std::get<std::string>(read);
    const MoveRequest& request = std::get<MoveRequest>(read);
    EXPECT_EQ(request.slaves, (std::vector<int>{5, 1}));
    EXPECT_EQ(request.motion.position, -2147483647 - 1);
    EXPECT_EQ(request.motion.speed, 0);
    EXPECT_EQ(request.motion.force, 100);
    EXPECT_EQ(request.motion.paramB, 65535);
}

TEST(ReadMove, RefusedWithTheReason)
{
    const struct {
        const char* body;
        const char* reason;
    } cases[] = {
        {R"({"slaves":[1],"position":2147483647,"speed":101})", "bad value for speed: 101 (0 to 100)"},
        {R"({"slaves":[1],"position":-2147483649})", "bad value for position: -2147483649 (-2147483648 to 2147483647)"},
        {R"({"slaves":[1],"position":99999999999999999999})", "bad value for position: 1e+20 (an integer -2147483648 to 2147483647)"},
        {R"({"slaves":[1],"position":0,"a":-1})", "bad value for a: -1 (0 to 65535)"},
        {R"({"slaves":[1],"position":0,"force":true})", "bad value for force: true (an integer 0 to 100)"},
        {R"({"slaves":[1],"position":null})", "bad value for position: null (an integer -2147483648 to 2147483647)"},
        {R"({"slaves":[248],"position":0})", "bad slave: 248 (an address 1 to 247)"},
        {R"({"slaves":[3],"position":0})", "slave 3 is not on this line"},
        {R"({"slaves":1,"position":0})", "bad value for slaves: a list of one or more slave addresses"},
        {R"({"slaves":[2,2],"position":0})", "slave 2 named twice"},
        {R"({"position":0})", "bad value for slaves: a list of one or more slave addresses"},
        {R"({"slaves":[1],"position":0,"trigger":false})", "unknown field 'trigger'"},
        {R"("move")", "not a JSON object"},
        {"", "not JSON"},
    };
    for (const auto& c : cases) {
        const auto read = readMove(c.body, kLine);
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.body;
        EXPECT_EQ(std::get<std::string>(read), c.reason) << c.body;
    }
    const std::string large = R"({"slaves":[1],"position":0,"a":1)" + std::string(5000, ' ') + "}";
    EXPECT_EQ(std::get<std::string>(readMove(large, kLine)), "request too large (at most 4096 bytes)");
}

TEST(ReadRegisters, BoundsOfTheWire)
{
    EXPECT_EQ(std::get<zentravo::web::RegisterRead>(readRegisterRead(R"({"slave":1,"register":65411,"count":125})", kLine)).count, 125);
    EXPECT_EQ(std::get<zentravo::web::RegisterRead>(readRegisterRead(R"({"slave":5,"register":1048})", kLine)).count, 1);
    EXPECT_EQ(std::get<std::string>(readRegisterRead(R"({"slave":1,"register":65412,"count":125})", kLine)),
              "registers beyond 0xFFFF");
    EXPECT_EQ(std::get<std::string>(readRegisterRead(R"({"slave":1,"register":0,"count":0})", kLine)),
              "bad value for count: 0 (1 to 125)");
    EXPECT_EQ(std::get<std::string>(readRegisterRead(R"({"register":0})", kLine)), "missing field 'slave'");
    EXPECT_EQ(std::get<zentravo::web::RegisterWrite>(readRegisterWrite(R"({"slave":2,"register":65535,"value":65535})", kLine)).value, 65535);
    EXPECT_EQ(std::get<std::string>(readRegisterWrite(R"({"slave":2,"register":264,"value":-1})", kLine)),
              "bad value for value: -1 (0 to 65535)");
    EXPECT_EQ(std::get<std::string>(readRegisterWrite(R"({"slave":2,"register":264})", kLine)), "missing field 'value'");
}

TEST(ReadScan, LeftOutFieldsTakeTheLibrarysPlan)
{
    const auto all = std::get<ScanRequest>(readScan("{}", false));
    const zentravo::ScanPlan plan;
    EXPECT_EQ(all.slaves, plan.slaves);
    EXPECT_EQ(all.bauds, plan.bauds);
    EXPECT_EQ(all.parities, plan.parities);
    const auto some = std::get<ScanRequest>(readScan(R"({"slaves":[247,1],"bauds":[9600],"parities":["odd","none"]})", false));
    EXPECT_EQ(some.slaves, (std::vector<int>{247, 1}));
    EXPECT_EQ(some.bauds, (std::vector<int>{9600}));
    EXPECT_EQ(some.parities, (std::vector<zentravo::Parity>{zentravo::Parity::odd, zentravo::Parity::none}));
}

TEST(ReadScan, RefusedWithTheReason)
{
    const struct {
        const char* body;
        bool network;
        const char* reason;
    } cases[] = {
        {R"({"slaves":[0]})", false, "bad value in slaves: 0 (1 to 247)"},
        {R"({"slaves":[248]})", false, "bad value in slaves: 248 (1 to 247)"},
        {R"({"slaves":[18446744073709551615]})", false, "bad value in slaves: 18446744073709551615 (1 to 247)"},
        {R"({"slaves":["1"]})", false, "bad value in slaves: \"1\" (1 to 247)"},
        {R"({"slaves":[3,3]})", false, "bad value in slaves: 3 named twice"},
        {R"({"slaves":[]})", false, "bad value for slaves: a list of one or more slave addresses (1 to 247)"},
        {R"({"bauds":[0]})", false, "bad value in bauds: 0 (1 to 100000000)"},
        {R"({"bauds":9600})", false, "bad value for bauds: a list of one or more speeds (1 to 100000000)"},
        {R"({"parities":["mark"]})", false, "bad value in parities: \"mark\" (none, even or odd)"},
        {R"({"parities":["even","even"]})", false, "bad value in parities: \"even\" named twice"},
        {R"({"parities":[]})", false, R"(bad value for parities: a list of one or more of "none", "even", "odd")"},
        {R"({"bauds":[9600]})", true, "bauds and parities are for a serial line, not a network port"},
        {R"({"parities":["none"]})", true, "bauds and parities are for a serial line, not a network port"},
        {R"({"slave":1})", false, "unknown field 'slave'"},
    };
    for (const auto& c : cases) {
        const auto read = readScan(c.body, c.network);
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.body;
        EXPECT_EQ(std::get<std::string>(read), c.reason) << c.body;
    }
}

}  // namespace
