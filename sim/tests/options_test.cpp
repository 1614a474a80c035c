// The option values that are more than a number: slave lists and listen addresses.

#include <gtest/gtest.h>

#include <stdexcept>

#include "zentravo/sim/options.h"

using namespace zentravo::sim;

TEST(SlaveList, GoodLists)
{
    struct Case {
        const char* text;
        std::vector<std::uint8_t> addresses;
    };
    // Addresses come out in the order written, not sorted: "7,1-3" gives 7, 1, 2, 3. A range may
    // hold a single address, as "5-5" does.
    const Case cases[] = {
        {"1", {1}},
        {"247", {247}},
        {"1,2,3", {1, 2, 3}},
        {"1-4,7", {1, 2, 3, 4, 7}},
        {"7,1-3", {7, 1, 2, 3}},
        {"5-5", {5}},
        {"245-247", {245, 246, 247}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseSlaveList(c.text), c.addresses) << c.text;
    }
    EXPECT_EQ(parseSlaveList("1-247").size(), 247u);
}

TEST(SlaveList, BadListsSayWhy)
{
    struct Case {
        const char* text;
        const char* why;
    };
    // The message names the piece at fault. A range is split at its first dash, so "1-2-3"
    // complains about '2-3', and "-3" lacks a start instead of being a negative number. A repeat
    // is reported when it turns up the second time, also inside a range: "4,1-5" names 4.
    const Case cases[] = {
        {"", "an address is missing"},
        {"0", "'0' is not an address 1-247"},
        {"248", "'248' is not an address 1-247"},
        {"1,,2", "an address is missing"},
        {"1,", "an address is missing"},
        {",1", "an address is missing"},
        {"1-", "an address is missing"},
        {"-3", "an address is missing"},
        {"1-2-3", "'2-3' is not an address 1-247"},
        {"0-3", "'0' is not an address 1-247"},
        {"2-248", "'248' is not an address 1-247"},
        {"a", "'a' is not an address 1-247"},
        {" 1", "' 1' is not an address 1-247"},
        {"+1", "'+1' is not an address 1-247"},
        {"0001000", "'0001000' is not an address 1-247"},
        {"3-1", "the range 3-1 runs backwards"},
        {"1,1", "1 is listed twice"},
        {"1-3,2", "2 is listed twice"},
        {"4,1-5", "4 is listed twice"},
    };
    for (const Case& c : cases) {
        try {
            parseSlaveList(c.text);
            // Reached only if nothing was thrown; it records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "'" << c.text << "' was taken";
        } catch (const std::invalid_argument& problem) {
            EXPECT_STREQ(problem.what(), c.why) << c.text;
        }
    }
}

TEST(ListenAddress, HostDefaultsToLoopback)
{
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    // A port alone listens on loopback only; other interfaces have to be named. IPv6 hosts lose
    // their brackets in the result.
    const Case cases[] = {
        {"0", "127.0.0.1", 0},
        {"1502", "127.0.0.1", 1502},
        {"65535", "127.0.0.1", 65535},
        {"0.0.0.0:502", "0.0.0.0", 502},
        {"127.0.0.2:0", "127.0.0.2", 0},
        {"[::1]:1502", "::1", 1502},
        {"[::]:0", "::", 0},
    };
    for (const Case& c : cases) {
        const ListenAddress address = parseListenAddress(c.text);
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
}

TEST(ListenAddress, BadAddressesAreRefused)
{
    // Hosts must be complete numeric addresses, so "localhost" and "127.0.0" are refused. IPv6
    // needs brackets to keep its own colons apart from the one before the port, and IPv4 may not
    // have them.
    for (const char* text : {"", "65536", "-1", "port", "localhost:502", "127.0.0.1:", "127.0.0:502", "::1:502",
                             "[::1]", "[::1]502", "[127.0.0.1]:502", "[::1]:x", "1.2.3.4:5:6"}) {
        EXPECT_THROW(parseListenAddress(text), std::invalid_argument) << text;
    }
}
