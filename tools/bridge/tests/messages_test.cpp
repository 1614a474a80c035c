/*
 * Checks parseCommand against two tables of JSON payloads: those that must give a command, and
 * those that must be refused. One loop for each table runs its rows through the parser and
 * compares every result with the row. Error texts are compared whole, so rewording one in the
 * parser means changing its rows here.
 */
#include "messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentravo::bridge {
namespace {

// Each command payload the line would run, as the parser hands it over.
TEST(BridgeCommand, AcceptedWithItsValues)
{
    struct Case {
        std::string payload;
        std::int32_t position;
        int speed;
        int force;
        std::string together;
    };
    // The rows reach both ends of each range: 0 and 100 for speed and force, and the 32-bit limits
    // for position. m2 also shuffles the fields, as their order must not matter. The lowest
    // position is written as a subtraction because 2147483648 alone does not fit a 32-bit int.
    const std::vector<Case> cases = {
        {R"({"id":"m1","position":9000,"speed":50,"force":25})", 9000, 50, 25, ""},
        {R"({"force":0,"speed":100,"position":-5,"id":"m2","together":"pair"})", -5, 100, 0, "pair"},
        {R"({"id":"m3","position":2147483647,"speed":0,"force":100})", 2147483647, 0, 100, ""},
        {R"({"id":"m4","position":-2147483648,"speed":1,"force":1})", -2147483647 - 1, 1, 1, ""},
        {R"({"id":"m5","position":0,"speed":5,"force":5})", 0, 5, 5, ""},
    };
    for (const Case& c : cases) {
        const ParsedCommand parsed = parseCommand(c.payload);
        // Must be an ASSERT, since the lines below dereference the command.
        ASSERT_TRUE(parsed.command.has_value()) << c.payload << ": " << parsed.error;
        EXPECT_EQ(parsed.error, "") << c.payload;
        EXPECT_EQ(parsed.command->position, c.position) << c.payload;
        EXPECT_EQ(parsed.command->speed, c.speed) << c.payload;
        EXPECT_EQ(parsed.command->force, c.force) << c.payload;
        EXPECT_EQ(parsed.command->together, c.together) << c.payload;
        // The id is given twice, in the command and beside it, and both must agree.
        EXPECT_EQ(parsed.command->id, *parsed.id) << c.payload;
    }
}

// Every refusal leaves nothing to run, with its reason, and the id when the payload had one.
TEST(BridgeCommand, RefusedWithTheReason)
{
    struct Case {
        std::string payload;
        const char* id;  // nullptr: none usable
        std::string error;
    };
    const std::string range = " (an integer, -2147483648 to 2147483647)";
    // Some numbers are chosen to look valid if cut to 32 bits: 4294967301 is 4294967296 + 5 and
    // would pass as force 5, and 4294967296 would pass as position 0. The last payload is 19
    // bytes, 5000 of padding and 2 more, so 5021; it expects no id although it contains one.
    const std::vector<Case> cases = {
        {"not json", nullptr, "not JSON: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
        {"[1,2]", nullptr, "not a JSON object"},
        {R"({"id":"t1","position":1,"speed":5,"force":5,"extra":1})", "t1", "unknown field 'extra'"},
        {R"({"id":"t2","position":1,"position":2,"speed":5,"force":5})", "t2", "field 'position' given twice"},
        {R"({"id":"t3","speed":5,"force":5})", "t3", "missing field 'position'"},
        {R"({"position":1,"speed":5,"force":5})", nullptr, "missing field 'id'"},
        {R"({"id":"","position":1,"speed":5,"force":5})", nullptr, R"(bad value for id: "" (a string of 1 to 128 bytes))"},
        {R"({"id":7,"position":1,"speed":5,"force":5})", nullptr, "bad value for id: 7 (a string of 1 to 128 bytes)"},
        {R"({"id":"t5","position":"100","speed":5,"force":5})", "t5", R"(bad value for position: "100")" + range},
        // Past the range of a signed 32-bit position, on both sides and as JSON's unsigned numbers.
        {R"({"id":"t6","position":2147483648,"speed":5,"force":5})", "t6", "bad value for position: 2147483648" + range},
        {R"({"id":"t7","position":-2147483649,"speed":5,"force":5})", "t7", "bad value for position: -2147483649" + range},
        {R"({"id":"t8","position":4294967296,"speed":5,"force":5})", "t8", "bad value for position: 4294967296" + range},
        {R"({"id":"t9","position":9223372036854775808,"speed":5,"force":5})", "t9",
         "bad value for position: 9223372036854775808" + range},
        {R"({"id":"t10","position":18446744073709551615,"speed":5,"force":5})", "t10",
         "bad value for position: 18446744073709551615" + range},
        {R"({"id":"t11","position":100.5,"speed":5,"force":5})", "t11", "bad value for position: 100.5" + range},
        {R"({"id":"t12","position":1,"speed":101,"force":5})", "t12", "bad value for speed: 101 (an integer, 0 to 100)"},
        {R"({"id":"t13","position":1,"speed":5,"force":-1})", "t13", "bad value for force: -1 (an integer, 0 to 100)"},
        {R"({"id":"t14","position":1,"speed":true,"force":5})", "t14", "bad value for speed: true (an integer, 0 to 100)"},
        {R"({"id":"t15","position":1,"speed":5,"force":4294967301})", "t15",
         "bad value for force: 4294967301 (an integer, 0 to 100)"},
        {R"({"id":"t16","position":1,"speed":5,"force":5,"together":5})", "t16", "bad value for together: 5 (a group's name)"},
        {R"({"id":"t17","position":1,"speed":5,"force":5,"together":""})", "t17", R"(bad value for together: "" (a group's name))"},
        {"{\"id\":\"t18\",\"pad\":\"" + std::string(5000, 'x') + "\"}", nullptr, "payload of 5021 bytes (at most 4096)"},
    };
    for (const Case& c : cases) {
        const ParsedCommand parsed = parseCommand(c.payload);
        // Keeps the oversized payload from flooding a failure message.
        const std::string shown = c.payload.substr(0, 80);
        EXPECT_FALSE(parsed.command.has_value()) << shown;
        EXPECT_EQ(parsed.error, c.error) << shown;
        // Decided first because a null pointer must not be compared with a string.
        if (c.id == nullptr) {
            EXPECT_FALSE(parsed.id.has_value()) << shown;
        } else {
            // value_or turns a missing id into an ordinary mismatch, where dereferencing an empty
            // optional would be undefined.
            EXPECT_EQ(parsed.id.value_or("(none)"), c.id) << shown;
        }
    }
}

}  // namespace
}  // namespace zentravo::bridge
