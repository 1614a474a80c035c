/*
 * Turns lists of command-line words into checked settings or refusals, and pins the exact text and
 * JSON the tool prints. Most tests put a program name before the words, pass them to parse with an
 * injected environment lookup, then check the outcome before they look at the invocation or the
 * problem. Refusals are compared as whole strings, so the quoted input and the range shown are
 * part of the contract: a changed limit or wording needs its rows changed too. The argument lists
 * hold bare pointers, so the words have to stay alive until parse returns. No test keeps state for
 * another, so their order doesn't matter.
 */
#include "args.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "trace.h"

namespace zentravo::cli {
namespace {

// The tests' own: whatever the environment they run in sets, none of it reaches them.
std::optional<std::string> noEnvironment(const std::string&)
{
    // nullopt means the variable isn't set, which leaves the built-in default in place.
    return std::nullopt;
}

// Parses the words as if typed after the program name, with an empty environment. The list holds
// pointers only, so a string built at run time has to be kept alive by the caller; literals need
// no care.
Parsed parseLine(std::initializer_list<const char*> words)
{
    // Takes the place of argv[0]. Unlike the array main receives, this one has no null pointer
    // after the last word, so parse has to go by the count alone.
    std::vector<const char*> argv = {"zentravo"};
    argv.insert(argv.end(), words.begin(), words.end());
    return parse(static_cast<int>(argv.size()), argv.data(), noEnvironment);
}

// Tests the integer conversion by itself, before the options that use it. A sign may stand before
// the 0x prefix, the x may be in either case, and leading zeros don't mean octal: "010" gives 10,
// not 8. Blanks, a lone sign, a bare "0x" and trailing characters are refused rather than skipped.
TEST(CliIntegers, DecimalHexSignAndRange)
{
    struct Case {
        const char* text;
        // Both ends belong to the range: with high at 0xFFFF, "0xFFFF" is taken and "0x10000" is
        // refused.
        long long low, high;
        bool ok;
        // Compared only when ok is true; the 0 in a refused row is a filler.
        long long value;
    };
    // The ends of long long are uneven: a magnitude of 2^63 is valid only behind a minus sign, so
    // "-0x8000000000000000" is taken while "0x8000000000000000" is refused. The sign therefore has
    // to take part in the limit check, and the magnitude can't simply be gathered in a signed long
    // long and negated at the end.
    const Case cases[] = {
        {"1048", 0, 0xFFFF, true, 1048},     {"0x0418", 0, 0xFFFF, true, 0x418},
        {"0X41b", 0, 0xFFFF, true, 0x41B},   {"-100", -1000, 1000, true, -100},
        {"+7", 0, 10, true, 7},              {"0xFFFF", 0, 0xFFFF, true, 0xFFFF},
        {"0x10000", 0, 0xFFFF, false, 0},    {"-1", 0, 10, false, 0},
        {"010", 0, 100, true, 10},           {"0x", 0, 100, false, 0},
        {"", 0, 100, false, 0},              {"12a", 0, 100, false, 0},
        {" 12", 0, 100, false, 0},           {"1 ", 0, 100, false, 0},
        {"--5", -10, 10, false, 0},          {"0xg1", 0, 100, false, 0},
        {"99999999999999999999999", 0, 100, false, 0},
        {"-2147483648", -2147483648LL, 2147483647LL, true, -2147483648LL},
        // Beyond 64 bits: refused, never wrapped into range.
        {"18446744073709551616", 0, 100, false, 0},   // 2^64, once read as 0
        {"18446744073709551617", 0, 247, false, 0},   // 2^64 + 1, once read as 1
        {"36893488147419103233", 0, 247, false, 0},   // 2^65 + 1
        {"-18446744073709551615", -100, 100, false, 0},
        {"0x10000000000000000", 0, 100, false, 0},     // 2^64 in hex
        {"0x10000000000000001", 0, 100, false, 0},
        {"0xFFFFFFFFFFFFFFFF", -1, 100, false, 0},     // all ones, not -1
        {"-0x10000000000000001", -100, 100, false, 0},
        // The ends of long long, and one past each.
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, true, LLONG_MAX},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, false, 0},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN, LLONG_MAX, false, 0},
        {"0x7FFFFFFFFFFFFFFF", LLONG_MIN, LLONG_MAX, true, LLONG_MAX},
        {"0x8000000000000000", LLONG_MIN, LLONG_MAX, false, 0},
        {"-0x8000000000000000", LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
        {"-0x8000000000000001", LLONG_MIN, LLONG_MAX, false, 0},
        {"99999999999999999999", LLONG_MIN, LLONG_MAX, false, 0},  // 20 digits
        {"-99999999999999999999", LLONG_MIN, LLONG_MAX, false, 0},
        // Leading zeros leave the value as it is.
        {"000000000000000000000000247", 0, 247, true, 247},
        {"-0", -5, 5, true, 0},
        {"-", -5, 5, false, 0},
    };
    for (const Case& c : cases) {
        // A marker that no row has as its value, so a refused conversion that wrote 0 or a partial
        // result would be noticed.
        long long value = -12345;
        EXPECT_EQ(app::parseInteger(c.text, c.low, c.high, value), c.ok) << c.text;
        // Success must deliver the value and failure must leave the variable alone. A caller can
        // therefore pass in a variable that already holds a default and still have it after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(value, -12345) << c.text << " changed the value on failure";
        }
    }
}

// Mixes the forms a line can take: global options on both sides of the command, a value after "="
// or as the next word, and hex beside decimal. The "-100" begins with a dash but is taken as the
// position, not as an option.
TEST(CliParse, MoveWithEveryOptionAndGlobalsAnywhere)
{
    const Parsed p = parseLine({"--port", "/dev/pts/9", "move", "-100", "--speed", "30", "--force=80", "--param-a",
                                "0x10", "--param-b", "7", "--slave", "3", "--wait", "--wait-timeout", "2.5",
                                "--trace", "--baud", "9600", "--timeout", "0.25", "--retries", "3"});
    // Stops here on a refusal and prints the reason; the field checks below would only add noise
    // about an invocation that was never completed.
    ASSERT_EQ(p.outcome, Outcome::run) << p.problem;
    const Invocation& inv = p.invocation;
    EXPECT_EQ(inv.command, Command::move);
    EXPECT_EQ(inv.connection.port, "/dev/pts/9");
    EXPECT_EQ(inv.connection.slaves, std::vector<int>({3}));
    EXPECT_EQ(inv.connection.baud, 9600);
    EXPECT_DOUBLE_EQ(inv.connection.timeoutSeconds, 0.25);
    EXPECT_EQ(inv.connection.retries, 3);
    EXPECT_TRUE(inv.connection.trace);
    EXPECT_TRUE(inv.connection.fast) << "length framing unless --silence-framing";
    EXPECT_EQ(inv.move.position, -100);
    EXPECT_EQ(inv.move.speed, 30);
    EXPECT_EQ(inv.move.force, 80);
    EXPECT_EQ(inv.move.paramA, 16);
    EXPECT_EQ(inv.move.paramB, 7);
    // No word above asks for this: a move triggers unless told otherwise. Waiting depends on it,
    // which is why --wait together with --no-trigger is refused.
    EXPECT_TRUE(inv.move.trigger);
    EXPECT_TRUE(inv.move.wait);
    EXPECT_DOUBLE_EQ(inv.move.waitTimeoutSeconds, 2.5);
}

// Pins what a bare command uses when neither an option nor the environment says otherwise. The
// empty environment matters here: a ZENTRAVO_PORT or ZENTRAVO_BAUD that got through would replace
// COM3 or 115200 and fail the test.
TEST(CliParse, DefaultsAreTheDemos)
{
    const Parsed p = parseLine({"move", "9000"});
    ASSERT_EQ(p.outcome, Outcome::run) << p.problem;
    EXPECT_EQ(p.invocation.connection.port, "COM3");
    EXPECT_EQ(p.invocation.connection.slaves, std::vector<int>({1}));
    EXPECT_EQ(p.invocation.connection.parity, Parity::none);
    EXPECT_EQ(p.invocation.connection.stopBits, StopBits::one);
    EXPECT_EQ(p.invocation.connection.baud, 115200);
    EXPECT_DOUBLE_EQ(p.invocation.connection.timeoutSeconds, 1.0);
    EXPECT_EQ(p.invocation.connection.retries, 0);
    EXPECT_EQ(p.invocation.move.speed, 50);
    EXPECT_EQ(p.invocation.move.force, 25);
    EXPECT_EQ(p.invocation.move.paramA, 60);
    EXPECT_EQ(p.invocation.move.paramB, 60);
    EXPECT_FALSE(p.invocation.move.wait);
}

// The framing choice is a global option, so it counts on either side of the command and for scan
// as well. Naming --fast is accepted and gives the same result as leaving it out.
TEST(CliParse, LengthFramingUnlessSilenceFramingIsNamed)
{
    struct Case {
        std::vector<const char*> args;
        bool fast;
    };
    const Case cases[] = {
        {{"read"}, true},
        {{"--silence-framing", "read"}, false},
        {{"read", "--silence-framing"}, false},
        {{"--fast", "read"}, true},
        {{"--silence-framing", "scan"}, false},
        {{"scan"}, true},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"zentravo"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Parsed p = parse(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(p.outcome, Outcome::run) << p.problem;
        EXPECT_EQ(p.invocation.connection.fast, c.fast) << ::testing::PrintToString(c.args);
    }
}

// Follows each command's arguments into its own part of the invocation: registers, set or monitor.
TEST(CliParse, RegistersAndSetFields)
{
    // 0x0418 is 1048. The first argument is the starting register and the second is how many to
    // read from there.
    Parsed p = parseLine({"read-register", "0x0418", "4"});
    ASSERT_EQ(p.outcome, Outcome::run) << p.problem;
    EXPECT_EQ(p.invocation.registers.first, 0x0418);
    EXPECT_EQ(p.invocation.registers.count, 4);

    p = parseLine({"write-register", "264", "1"});
    ASSERT_EQ(p.outcome, Outcome::run) << p.problem;
    EXPECT_EQ(p.invocation.registers.first, 264);
    EXPECT_EQ(p.invocation.registers.values, RegisterValues({1}));

    // A negative register value is kept as its 16-bit two's complement: -100 + 65536 = 65436,
    // which is 0xFF9C. Values from 0x8000 to 0xFFFF can thus be written either way.
    p = parseLine({"write-register", "0x102", "0xFFFF", "-100", "0x32"});
    ASSERT_EQ(p.outcome, Outcome::run) << p.problem;
    EXPECT_EQ(p.invocation.registers.values, RegisterValues({0xFFFF, 0xFF9C, 0x32}));

    // The range comes from the field named first, so param-b takes up to 65535 where speed and
    // force stop at 100. 0x3C is 60.
    p = parseLine({"set", "param-b", "0x3C"});
    ASSERT_EQ(p.outcome, Outcome::run) << p.problem;
    EXPECT_EQ(p.invocation.set.field, Field::paramB);
    EXPECT_EQ(p.invocation.set.value, 60);

    p = parseLine({"set", "position", "-2147483648"});
    ASSERT_EQ(p.outcome, Outcome::run) << p.problem;
    EXPECT_EQ(p.invocation.set.field, Field::position);
    // The lowest int is spelled as a subtraction because 2147483648 doesn't fit an int, so
    // -2147483648 would be a wider literal, negated.
    EXPECT_EQ(p.invocation.set.value, -2147483647 - 1);

    // 0.01 s is the shortest interval accepted; 0.009 is refused in the usage errors below.
    p = parseLine({"monitor", "--csv", "--count", "3", "--interval", "0.01"});
    ASSERT_EQ(p.outcome, Outcome::run) << p.problem;
    EXPECT_TRUE(p.invocation.monitor.csv);
    EXPECT_EQ(p.invocation.monitor.count, 3);
    EXPECT_DOUBLE_EQ(p.invocation.monitor.intervalSeconds, 0.01);
}

// One row for each kind of usage error. An option that isn't known is reported with the command's
// name when it follows the command, and without it when it comes first: --speed is valid for move,
// but not before it.
TEST(CliParse, UsageErrorsNameTheProblem)
{
    struct Case {
        std::vector<const char*> words;
        const char* problem;
    };
    // Some rows pass each check on a single number and fail on the pair. Reading 2 registers from
    // 0xFFFF would end at 0xFFFF + 2 - 1 = 0x10000, so the end can only be checked once both
    // numbers are known. A word after an option that needs a value is taken as that value even
    // when it starts with a dash, so "--timeout -1" is a range error, not an unknown option.
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"spin"}, "unknown command 'spin'"},
        {{"move"}, "missing argument"},
        {{"move", "1", "2"}, "unexpected argument '2'"},
        {{"move", "2147483648"}, "bad position '2147483648' (-2147483648 to 2147483647)"},
        {{"move", "10", "--speed", "101"}, "bad value for --speed: '101' (0 to 100)"},
        {{"move", "10", "--speed"}, "--speed needs a value"},
        {{"move", "10", "--no-trigger", "--wait"}, "--wait needs a motion to wait for; drop --no-trigger"},
        {{"move", "10", "--wait-timeout", "3"}, "--wait-timeout is only for --wait"},
        {{"move", "10", "--csv"}, "unknown option '--csv' for move"},
        {{"--speed", "5", "move", "10"}, "unknown option '--speed'"},
        {{"read", "--slave", "0"}, "bad value for --slave: '0' (1 to 247)"},
        {{"read", "--timeout", "-1"}, "bad value for --timeout: '-1' (0 to 86400 s)"},
        {{"read", "--fast=1"}, "--fast takes no value"},
        {{"read", "--silence-framing=1"}, "--silence-framing takes no value"},
        {{"read", "--port", ""}, "bad value for --port: ''"},
        {{"read", "extra"}, "unexpected argument 'extra'"},
        {{"monitor", "--count", "0"}, "bad value for --count: '0' (1 to 9223372036854775807)"},
        {{"monitor", "--interval", "0"}, "bad value for --interval: '0' (0.01 to 86400 s)"},
        {{"monitor", "--interval", "0.009"}, "bad value for --interval: '0.009' (0.01 to 86400 s)"},
        {{"monitor", "--interval", "-1"}, "bad value for --interval: '-1' (0.01 to 86400 s)"},
        {{"set", "speed"}, "missing argument"},
        {{"set", "torque", "5"}, "unknown field 'torque' (position, speed, force, param-a or param-b)"},
        {{"set", "force", "200"}, "bad value for force: '200' (0 to 100)"},
        {{"read-register", "0x10000"}, "bad register '0x10000' (0-65535 or 0x0000-0xFFFF)"},
        {{"read-register", "0x418", "126"}, "bad count '126' (1-125)"},
        {{"read-register", "0xFFFF", "2"}, "registers beyond 0xFFFF"},
        {{"write-register", "0x108"}, "missing argument"},
        {{"write-register", "0x108", "65536"}, "bad register value '65536' (0-65535 or -32768..-1)"},
        {{"write-register", "0xFFFF", "1", "2"}, "registers beyond 0xFFFF"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"zentravo"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // Called directly because parseLine takes an initializer_list, which can't be made from a
        // row's vector.
        const Parsed p = parse(static_cast<int>(argv.size()), argv.data(), noEnvironment);
        EXPECT_EQ(p.outcome, Outcome::bad) << c.problem;
        EXPECT_EQ(p.problem, c.problem);
        // Help fills the same member with its usage lines. A refusal has to bring some lines too,
        // but their wording is left open here.
        EXPECT_FALSE(p.text.empty());
    }
}

// Every number on the line, at each end of its range, one beyond, and far beyond 64 bits.
TEST(CliParse, EveryNumberIsRefusedOutOfRangeWhateverItsLength)
{
    // The two are chosen to land in range if the top bits were dropped: 2^64 would become 0, which
    // suits ranges that start at 0, and 2^64 + 1 would become 1, for those that start at 1. A
    // value that stayed out of range after wrapping would prove nothing.
    const std::string big = "18446744073709551616";   // 2^64
    const std::string big1 = "18446744073709551617";  // 2^64 + 1
    struct Case {
        // Owned strings rather than pointers, so that rows can use big and big1.
        std::vector<std::string> words;
        const char* problem;  // "": accepted
    };
    // The long literals follow the same idea: 18446744073709666816 is 2^64 + 115200 and would wrap
    // to a valid speed, and 18446744073709551716 is 2^64 + 100, the top of the force range. Times
    // are floating point and fail in other ways: 1e400 is too large for a double, nan compares
    // false with both limits, and the blank in " 1" would be skipped by strtod.
    const std::vector<Case> cases = {
        {{"read", "--slave", "1"}, ""},
        {{"read", "--slave", "247"}, ""},
        {{"read", "--slave", "248"}, "bad value for --slave: '248' (1 to 247)"},
        {{"read", "--slave", big1}, "bad value for --slave: '18446744073709551617' (1 to 247)"},
        {{"read", "--slave", "0x10000000000000001"}, "bad value for --slave: '0x10000000000000001' (1 to 247)"},
        {{"read", "--baud", "115200"}, ""},
        {{"read", "--baud", "100000001"}, "bad value for --baud: '100000001' (1 to 100000000)"},
        {{"read", "--baud", "0"}, "bad value for --baud: '0' (1 to 100000000)"},
        {{"read", "--baud", "18446744073709666816"}, "bad value for --baud: '18446744073709666816' (1 to 100000000)"},
        {{"read", "--retries", "0"}, ""},
        {{"read", "--retries", "10"}, ""},
        {{"read", "--retries", "11"}, "bad value for --retries: '11' (0 to 10)"},
        {{"read", "--retries", "-1"}, "bad value for --retries: '-1' (0 to 10)"},
        {{"read", "--retries", big}, "bad value for --retries: '18446744073709551616' (0 to 10)"},
        {{"read", "--timeout", "86400"}, ""},
        {{"read", "--timeout", "86400.001"}, "bad value for --timeout: '86400.001' (0 to 86400 s)"},
        {{"read", "--timeout", "1e400"}, "bad value for --timeout: '1e400' (0 to 86400 s)"},
        {{"read", "--timeout", big}, "bad value for --timeout: '18446744073709551616' (0 to 86400 s)"},
        {{"read", "--timeout", " 1"}, "bad value for --timeout: ' 1' (0 to 86400 s)"},
        {{"read", "--timeout", "nan"}, "bad value for --timeout: 'nan' (0 to 86400 s)"},
        {{"move", "2147483647"}, ""},
        {{"move", "-2147483648"}, ""},
        {{"move", "-2147483649"}, "bad position '-2147483649' (-2147483648 to 2147483647)"},
        {{"move", big}, "bad position '18446744073709551616' (-2147483648 to 2147483647)"},
        {{"move", "-9223372036854775809"}, "bad position '-9223372036854775809' (-2147483648 to 2147483647)"},
        {{"move", "0x100000000"}, "bad position '0x100000000' (-2147483648 to 2147483647)"},
        {{"move", "1", "--speed", "100"}, ""},
        {{"move", "1", "--speed", big}, "bad value for --speed: '18446744073709551616' (0 to 100)"},
        {{"move", "1", "--force", "-1"}, "bad value for --force: '-1' (0 to 100)"},
        {{"move", "1", "--force", "18446744073709551716"}, "bad value for --force: '18446744073709551716' (0 to 100)"},
        {{"move", "1", "--param-a", "65535"}, ""},
        {{"move", "1", "--param-a", "65536"}, "bad value for --param-a: '65536' (0 to 65535)"},
        {{"move", "1", "--param-b", "0x1000000000000FFFF"}, "bad value for --param-b: '0x1000000000000FFFF' (0 to 65535)"},
        {{"move", "1", "--wait", "--wait-timeout", "86401"}, "bad value for --wait-timeout: '86401' (0 to 86400 s)"},
        {{"monitor", "--count", "9223372036854775807"}, ""},
        {{"monitor", "--count", "9223372036854775808"}, "bad value for --count: '9223372036854775808' (1 to 9223372036854775807)"},
        {{"monitor", "--count", big1}, "bad value for --count: '18446744073709551617' (1 to 9223372036854775807)"},
        {{"monitor", "--interval", "86400"}, ""},
        {{"monitor", "--interval", "86400.5"}, "bad value for --interval: '86400.5' (0.01 to 86400 s)"},
        {{"set", "position", "2147483648"}, "bad value for position: '2147483648' (-2147483648 to 2147483647)"},
        {{"set", "position", "4294967296"}, "bad value for position: '4294967296' (-2147483648 to 2147483647)"},
        {{"set", "speed", big}, "bad value for speed: '18446744073709551616' (0 to 100)"},
        {{"set", "param-a", "18446744073709551617"}, "bad value for param-a: '18446744073709551617' (0 to 65535)"},
        {{"read-register", "0xFFFF"}, ""},
        {{"read-register", big}, "bad register '18446744073709551616' (0-65535 or 0x0000-0xFFFF)"},
        {{"read-register", "0x10000000000000418"}, "bad register '0x10000000000000418' (0-65535 or 0x0000-0xFFFF)"},
        {{"read-register", "0x418", "125"}, ""},
        {{"read-register", "0x418", "18446744073709551617"}, "bad count '18446744073709551617' (1-125)"},
        {{"write-register", "0x108", "-32768"}, ""},
        {{"write-register", "0x108", "-32769"}, "bad register value '-32769' (0-65535 or -32768..-1)"},
        {{"write-register", "0x108", big1}, "bad register value '18446744073709551617' (0-65535 or -32768..-1)"},
        {{"write-register", "0x108", "-18446744073709551615"}, "bad register value '-18446744073709551615' (0-65535 or -32768..-1)"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"zentravo"};
        // The pointers refer to the row's own strings, which outlive the parse call.
        for (const std::string& word : c.words) {
            argv.push_back(word.c_str());
        }
        const Parsed p = parse(static_cast<int>(argv.size()), argv.data(), noEnvironment);
        // The number under test is the last word of each row, so it is enough to identify the row
        // in a failure message.
        const std::string line = c.words.back();
        // Looks at the first character because comparing two char pointers with == would compare
        // addresses, not text.
        if (*c.problem == '\0') {
            EXPECT_EQ(p.outcome, Outcome::run) << line << ": " << p.problem;
        } else {
            EXPECT_EQ(p.outcome, Outcome::bad) << line;
            EXPECT_EQ(p.problem, c.problem);
        }
    }
}

// A speed the serial layer has no setting for is refused at once, with the speeds it has.
TEST(CliParse, SpeedsTheSerialLineCannotSetAreRefused)
{
    // The list depends on the system, so the test asks for it instead of naming the speeds. An
    // empty list means there is no fixed set to check against.
    const std::vector<int> speeds = zentravo::serialSpeeds();
    // Without a fixed set, 12345 would not be refused on these grounds, and the rows below would
    // have nothing to test. GTEST_SKIP also leaves the test at once.
    if (speeds.empty()) {
        GTEST_SKIP() << "this system's serial layer hands any speed to the driver";
    }
    const std::string note = app::settableSpeedsNote();
    // Checks only a run of common speeds inside the note, as the rest of the list may differ
    // between systems.
    EXPECT_NE(note.find("9600, 19200, 38400, 57600, 115200"), std::string::npos) << note;
    for (const int speed : speeds) {
        // Needs a name of its own: the pointer from c_str() has to stay valid until parseLine has
        // returned.
        const std::string text = std::to_string(speed);
        const Parsed p = parseLine({"--baud", text.c_str(), "read"});
        EXPECT_EQ(p.outcome, Outcome::run) << text << ": " << p.problem;
        EXPECT_EQ(p.invocation.connection.baud, speed);
    }
    struct Case {
        std::vector<const char*> words;
        // A std::string here, because each expected message ends in the note built at run time.
        std::string problem;
    };
    const std::vector<Case> cases = {
        {{"--baud", "12345", "read"}, "bad value for --baud: '12345'" + note},
        {{"--port", "tcp://127.0.0.1:1", "--baud", "12345", "read"}, "bad value for --baud: '12345'" + note},
        {{"scan", "--bauds", "9600,12345,19200"}, "bad value for --bauds: '12345' in '9600,12345,19200'" + note},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"zentravo"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const Parsed p = parse(static_cast<int>(argv.size()), argv.data(), noEnvironment);
        EXPECT_EQ(p.outcome, Outcome::bad);
        EXPECT_EQ(p.problem, c.problem);
    }
}

// Tests the limit from both sides with one set of words: 123 values pass, and one more is refused.
TEST(CliParse, WriteRegisterTakesAtMost123Values)
{
    // Three words, then the values "0" to "123", 124 in number, which makes 127 words in all.
    std::vector<std::string> words = {"zentravo", "write-register", "0x102"};
    for (int i = 0; i < 124; ++i) {
        words.push_back(std::to_string(i));
    }
    // The pointers are collected only after words is complete. Growing that vector can move its
    // strings, and pointers taken earlier would be left dangling.
    std::vector<const char*> argv;
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
    }
    // Leaving off the last word gives exactly 123 values. With it, the 124th value is the text
    // "123", and it is reported as an extra argument, not as a bad value.
    EXPECT_EQ(parse(static_cast<int>(argv.size()) - 1, argv.data(), noEnvironment).outcome, Outcome::run);
    const Parsed tooMany = parse(static_cast<int>(argv.size()), argv.data(), noEnvironment);
    EXPECT_EQ(tooMany.outcome, Outcome::bad);
    EXPECT_EQ(tooMany.problem, "unexpected argument '123'");
}

// After "--" every word is an argument, whatever it looks like; options before it still count.
TEST(CliParse, DoubleDashEndsTheOptions)
{
    // The options before the "--" keep their effect, and the negative number after it is still
    // read as a number.
    const Parsed negative = parseLine({"--slave", "2", "move", "--wait", "--", "-100"});
    ASSERT_EQ(negative.outcome, Outcome::run) << negative.problem;
    EXPECT_EQ(negative.invocation.move.position, -100);
    EXPECT_TRUE(negative.invocation.move.wait);
    EXPECT_EQ(negative.invocation.connection.slaves, std::vector<int>{2});

    // The command itself may follow the "--", since it is an argument like the others.
    const Parsed commandAfter = parseLine({"--", "move", "7"});
    ASSERT_EQ(commandAfter.outcome, Outcome::run) << commandAfter.problem;
    EXPECT_EQ(commandAfter.invocation.move.position, 7);

    struct Case {
        // The words live in arrays whose lifetime is tied to the braced array below. A
        // std::vector<Case> would copy only the lists, and these would dangle as soon as its
        // initializer ended.
        std::initializer_list<const char*> words;
        const char* problem;
    };
    // Only the first "--" is special; a second one is an ordinary argument, and here one too many.
    // With "--" in front, "--port" takes the place of the command and is refused as an unknown
    // one.
    const Case refused[] = {
        {{"move", "--", "--wait"}, "bad position '--wait' (-2147483648 to 2147483647)"},
        {{"read", "--", "--help"}, "unexpected argument '--help'"},
        {{"move", "--", "5", "--"}, "unexpected argument '--'"},
        {{"--", "--port", "x", "read"}, "unknown command '--port'"},
    };
    for (const Case& c : refused) {
        const Parsed p = parseLine(c.words);
        EXPECT_EQ(p.outcome, Outcome::bad) << c.problem;
        EXPECT_EQ(p.problem, c.problem);
    }
}

// Fixes the order of precedence: an option beats the environment, and the environment beats the
// built-in default.
TEST(CliParse, TheEnvironmentGivesDefaultsThatOptionsOverride)
{
    // ZENTRAVO_SLAVE takes the same list form as --slave, so "4,6-7" gives 4, 6 and 7.
    const std::map<std::string, std::string> variables = {
        {"ZENTRAVO_PORT", "/dev/ttyUSB3"}, {"ZENTRAVO_SLAVE", "4,6-7"}, {"ZENTRAVO_BAUD", "9600"}};
    // Answers from the map and reports any other name as unset. It refers to the map rather than
    // copying it, so the map has to live as long as the lookup is used.
    const Environment environment = [&](const std::string& name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    // Does what parseLine does, but with an environment of the caller's choice.
    const auto parseWith = [&](std::initializer_list<const char*> words, const Environment& env) {
        std::vector<const char*> argv = {"zentravo"};
        argv.insert(argv.end(), words.begin(), words.end());
        return parse(static_cast<int>(argv.size()), argv.data(), env);
    };

    const Parsed fromEnvironment = parseWith({"read"}, environment);
    ASSERT_EQ(fromEnvironment.outcome, Outcome::run) << fromEnvironment.problem;
    EXPECT_EQ(fromEnvironment.invocation.connection.port, "/dev/ttyUSB3");
    EXPECT_EQ(fromEnvironment.invocation.connection.slaves, (std::vector<int>{4, 6, 7}));
    EXPECT_EQ(fromEnvironment.invocation.connection.baud, 9600);

    // An option replaces the environment's value and doesn't add to it: the slaves become 2 alone,
    // not 4, 6, 7 and 2. This holds whether the option stands before or after the command.
    const Parsed overridden = parseWith({"--port", "COM7", "--slave", "2", "read", "--baud", "19200"}, environment);
    ASSERT_EQ(overridden.outcome, Outcome::run) << overridden.problem;
    EXPECT_EQ(overridden.invocation.connection.port, "COM7");
    EXPECT_EQ(overridden.invocation.connection.slaves, std::vector<int>{2});
    EXPECT_EQ(overridden.invocation.connection.baud, 19200);

    // The environment's slave and speed are not scan's --slave and --baud, which scan refuses.
    EXPECT_EQ(parseWith({"scan"}, environment).outcome, Outcome::run);

    struct Case {
        const char* name;
        const char* value;
        const char* problem;  // "": the default stays
    };
    // An empty variable counts as unset and is no error, while an empty --port or --slave on the
    // command line is refused. A bad value is reported under the variable's name, so the user
    // knows to look in the environment rather than among the words typed.
    const Case cases[] = {
        {"ZENTRAVO_PORT", "", ""},
        {"ZENTRAVO_SLAVE", "", ""},
        {"ZENTRAVO_BAUD", "", ""},
        {"ZENTRAVO_SLAVE", "0", "bad value for ZENTRAVO_SLAVE in the environment: '0' (1 to 247)"},
        {"ZENTRAVO_SLAVE", "1,,2", "bad value for ZENTRAVO_SLAVE in the environment: '' in '1,,2' (1 to 247)"},
        {"ZENTRAVO_BAUD", "fast", "bad value for ZENTRAVO_BAUD in the environment: 'fast' (1 to 100000000)"},
    };
    for (const Case& c : cases) {
        // Sets just this row's variable, so a failure can't come from another one.
        const Environment one = [&](const std::string& name) -> std::optional<std::string> {
            return name == c.name ? std::optional<std::string>(c.value) : std::nullopt;
        };
        const Parsed p = parseWith({"read"}, one);
        // All three settings are checked whichever variable the row sets, which shows that an
        // empty one disturbs neither its own default nor the others.
        if (*c.problem == '\0') {
            ASSERT_EQ(p.outcome, Outcome::run) << c.name << ": " << p.problem;
            EXPECT_EQ(p.invocation.connection.port, "COM3");
            EXPECT_EQ(p.invocation.connection.slaves, std::vector<int>{1});
            EXPECT_EQ(p.invocation.connection.baud, 115200);
        } else {
            EXPECT_EQ(p.outcome, Outcome::bad) << c.name << "=" << c.value;
            EXPECT_EQ(p.problem, c.problem);
        }
    }
}

// --json is tied to commands that print something to parse, so whether it is allowed can depend on
// other options: a move qualifies only with --wait.
TEST(CliParse, JsonOnlyWhereThereIsOutputToRead)
{
    // The option may come before the command, when it isn't yet known whether the command allows
    // it, so the decision has to wait until the command and its options have been read.
    const std::vector<std::vector<const char*>> accepted = {
        {"read", "--json"}, {"--json", "read"}, {"read-register", "0x418", "--json"},
        {"move", "5", "--wait", "--json"}, {"monitor", "--json"}, {"scan", "--json"}};
    for (const std::vector<const char*>& words : accepted) {
        std::vector<const char*> argv = {"zentravo"};
        argv.insert(argv.end(), words.begin(), words.end());
        const Parsed p = parse(static_cast<int>(argv.size()), argv.data(), noEnvironment);
        EXPECT_EQ(p.outcome, Outcome::run) << words.front() << ": " << p.problem;
        EXPECT_TRUE(p.invocation.json) << words.front();
    }
    struct Case {
        std::initializer_list<const char*> words;
        const char* problem;
    };
    // The rows are otherwise complete and valid, so --json is the only thing to object to. For
    // monitor, --json and --csv each run alone; only the pair is refused.
    const Case refused[] = {
        {{"move", "5", "--json"}, "--json is for move --wait: a move without it prints nothing to read"},
        {{"monitor", "--json", "--csv"}, "--json and --csv are two formats; take one"},
        {{"set", "speed", "5", "--json"}, "--json is for read, read-register, move --wait, monitor and scan, not set"},
        {{"trigger", "--json"}, "--json is for read, read-register, move --wait, monitor and scan, not trigger"},
        {{"write-register", "1", "2", "--json"},
         "--json is for read, read-register, move --wait, monitor and scan, not write-register"},
    };
    for (const Case& c : refused) {
        const Parsed p = parseLine(c.words);
        EXPECT_EQ(p.outcome, Outcome::bad) << c.problem;
        EXPECT_EQ(p.problem, c.problem);
    }
}

// Pins field names, field order and number formats, since programs that read the output depend on
// them. Times have three decimals, and each object stays on one line. A register value is given
// unsigned only, so 0xFFF6 is 65526 with no signed reading beside it.
TEST(CliJson, ObjectsOnOneLineWithTextEscaped)
{
    EXPECT_EQ(statusJson(zentravo::Status{-9000, -3, 12}, 7), R"({"slave":7,"position":-9000,"speed":-3,"current":12})");
    EXPECT_EQ(sampleJson(0.5, zentravo::Status{1, 2, 3}, 1), R"({"time_s":0.500,"slave":1,"position":1,"speed":2,"current":3})");
    EXPECT_EQ(registerJson(0x418, 0xFFF6), R"({"register":1048,"value":65526})");
    EXPECT_EQ(jsonString("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\u000a\\u0001é\"");
    // With no fields the object is still valid JSON.
    EXPECT_EQ(JsonLine().str(), "{}");
}

// A request for the version overrides a command that would otherwise run, and help overrides both,
// even when it comes later. A value after "=" spoils the request: "--version=1" is an error, not a
// version request.
TEST(CliParse, VersionAnywhereButHelpWins)
{
    EXPECT_EQ(parseLine({"--version"}).outcome, Outcome::version);
    EXPECT_EQ(parseLine({"--port", "x", "move", "5", "--version"}).outcome, Outcome::version);
    EXPECT_EQ(parseLine({"--version", "--help"}).outcome, Outcome::help);
    EXPECT_EQ(parseLine({"--version=1"}).outcome, Outcome::bad);
    EXPECT_EQ(parseLine({"--version=1"}).problem, "--version takes no value");
}

// Help is given even when an earlier word is wrong, so a bad word can't end the search for it at
// once. The exception is a --help after "--", which is an ordinary argument.
TEST(CliParse, HelpWinsOverErrorsAndIsPerCommand)
{
    const Parsed general = parseLine({"--help"});
    ASSERT_EQ(general.outcome, Outcome::help);
    EXPECT_EQ(general.text.front(), "usage: zentravo [global options] COMMAND [arguments]");

    const Parsed move = parseLine({"move", "--bogus", "-h"});
    ASSERT_EQ(move.outcome, Outcome::help);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test;
    // find would also accept the text further along.
    EXPECT_EQ(move.text.front().rfind("usage: zentravo move POS", 0), 0u) << move.text.front();

    // Several of these commands need arguments and get none here: a request for help must come
    // before the complaint about missing ones.
    for (const char* command : {"read", "monitor", "set", "trigger", "read-register", "write-register", "scan"}) {
        const Parsed p = parseLine({command, "--help"});
        ASSERT_EQ(p.outcome, Outcome::help) << command;
        EXPECT_EQ(p.text.front().rfind(std::string("usage: zentravo ") + command, 0), 0u) << p.text.front();
    }
}

// Parses `words` after "zentravo"; the problem, or "" when it runs.
std::string problemOf(const std::vector<std::string>& words, Parsed* parsed = nullptr)
{
    // Holds pointers into the caller's strings, which is enough because they are used only until
    // parse returns.
    std::vector<const char*> argv = {"zentravo"};
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    const Parsed p = parse(static_cast<int>(argv.size()), argv.data(), noEnvironment);
    // The result is handed over on a refusal as well, so a test can check that a refused option
    // left its default alone. It replaces the whole object, so nothing from an earlier call stays
    // behind when the same variable is used again.
    if (parsed != nullptr) {
        *parsed = p;
    }
    return p.outcome == Outcome::run ? "" : p.problem;
}

// A list is expanded from left to right and each range is filled in where it stands, so
// "0x10-0x12,1" gives 16, 17, 18, 1. The result isn't sorted: the order typed is kept.
TEST(CliParse, SlaveListsAndRanges)
{
    struct Case {
        const char* text;
        std::vector<int> slaves;
    };
    const Case cases[] = {
        {"1", {1}},
        {"247", {247}},
        {"1,3-5", {1, 3, 4, 5}},
        {"5,1", {5, 1}},  // in the order named
        {"3-3", {3}},
        {"0x10-0x12,1", {16, 17, 18, 1}},
        {"245-247,1-2", {245, 246, 247, 1, 2}},
    };
    for (const Case& c : cases) {
        Parsed p;
        EXPECT_EQ(problemOf({"--slave", c.text, "read"}, &p), "") << c.text;
        EXPECT_EQ(p.invocation.connection.slaves, c.slaves) << c.text;
    }
    Parsed all;
    // Ties the limits of the option to the helper that scan takes its default from: the full range
    // typed by hand must give the same list. The lines after it check the helper itself, so the
    // two can't drift together unnoticed.
    ASSERT_EQ(problemOf({"--slave", "1-247", "monitor"}, &all), "");
    EXPECT_EQ(all.invocation.connection.slaves, allSlaveAddresses());
    EXPECT_EQ(allSlaveAddresses().size(), 247u);
    EXPECT_EQ(allSlaveAddresses().front(), 1);
    EXPECT_EQ(allSlaveAddresses().back(), 247);
}

// Each item is checked for form and range, then for low before high, and an address may appear
// once in the whole list. When there are several items, the message names the bad one and then the
// list; a lone item is quoted once.
TEST(CliParse, SlaveListsOutOfRangeOverlappingOrMalformedAreRefused)
{
    struct Case {
        const char* text;
        const char* problem;
    };
    // Duplicates are found among the expanded numbers, not in the text: "1-3,3-5" meets 3 a second
    // time, and "0x2,2" is refused although the spellings differ. Such a message quotes the whole
    // list, since neither item is wrong by itself. Commas at the end or in a row leave an empty
    // item, which is refused rather than skipped.
    const Case cases[] = {
        {"0", "bad value for --slave: '0' (1 to 247)"},
        {"248", "bad value for --slave: '248' (1 to 247)"},
        {"1,248", "bad value for --slave: '248' in '1,248' (1 to 247)"},
        {"1-248", "bad value for --slave: '1-248' (1 to 247)"},
        {"0-3", "bad value for --slave: '0-3' (1 to 247)"},
        // Each end range-checked as a number of its own: none wraps into range.
        {"1-18446744073709551617", "bad value for --slave: '1-18446744073709551617' (1 to 247)"},
        {"2,0x10000000000000001", "bad value for --slave: '0x10000000000000001' in '2,0x10000000000000001' (1 to 247)"},
        {"-5", "bad value for --slave: '-5' (1 to 247)"},
        {"3--5", "bad value for --slave: '3--5' (1 to 247)"},
        {"2-", "bad value for --slave: '2-' (1 to 247)"},
        {"1-2-3", "bad value for --slave: '1-2-3' (1 to 247)"},
        {"5-3", "bad value for --slave: '5-3' (a range goes from low to high)"},
        {"1,5-3", "bad value for --slave: '5-3' in '1,5-3' (a range goes from low to high)"},
        {"1,1", "bad value for --slave: '1,1' (1 named twice)"},
        {"1-3,2", "bad value for --slave: '1-3,2' (2 named twice)"},
        {"1-3,3-5", "bad value for --slave: '1-3,3-5' (3 named twice)"},
        {"0x2,2", "bad value for --slave: '0x2,2' (2 named twice)"},
        {"1,,2", "bad value for --slave: '' in '1,,2' (1 to 247)"},
        {"1,", "bad value for --slave: '' in '1,' (1 to 247)"},
        {"", "bad value for --slave: '' (1 to 247)"},
        {"1, 2", "bad value for --slave: ' 2' in '1, 2' (1 to 247)"},
        {"1;2", "bad value for --slave: '1;2' (1 to 247)"},
    };
    for (const Case& c : cases) {
        // A fresh result for each row, so the check for the default below can't pass on what an
        // earlier row left.
        Parsed p;
        EXPECT_EQ(problemOf({"read", "--slave", c.text}, &p), c.problem) << c.text;
        EXPECT_EQ(p.outcome, Outcome::bad) << c.text;
        // Refused as a whole: the default stays.
        EXPECT_EQ(p.invocation.connection.slaves, std::vector<int>({1})) << c.text;
    }
}

// Only read, monitor and move --together take more than one address. The other commands act on one
// controller and have to refuse a longer list instead of using just its first entry.
TEST(CliParse, SeveralSlavesOnlyWhereTheCommandTakesThem)
{
    struct Case {
        std::vector<std::string> words;
        const char* problem;  // "": runs
    };
    // The number in a refusal counts addresses after expansion, so "1-3" is 3 although it is one
    // item. --together is an option of move alone: before the command it is unknown, and so it is
    // for read. It can't be joined with --no-trigger, as the broadcast it ends in is the start
    // itself.
    const std::vector<Case> cases = {
        {{"--slave", "1,2", "read"}, ""},
        {{"--slave", "1-3", "monitor", "--csv"}, ""},
        {{"--slave", "1-3", "move", "10", "--together"}, ""},
        {{"--slave", "1-3", "move", "10", "--together", "--wait", "--wait-timeout", "5"}, ""},
        {{"move", "10", "--together"}, ""},  // one slave: loaded, then the broadcast
        {{"--slave", "1,2", "move", "10"},
         "move on several slaves needs --together: each block is loaded, then one broadcast starts them all"},
        {{"--slave", "1,2", "move", "10", "--wait"},
         "move on several slaves needs --together: each block is loaded, then one broadcast starts them all"},
        {{"move", "10", "--together", "--no-trigger"}, "--together starts the motions; drop --no-trigger"},
        {{"--together", "move", "10"}, "unknown option '--together'"},
        {{"read", "--together"}, "unknown option '--together' for read"},
        {{"--slave", "1-3", "trigger"},
         "trigger is for one controller, and --slave names 3; read, monitor and move --together take several"},
        {{"--slave", "1,2", "set", "speed", "5"},
         "set is for one controller, and --slave names 2; read, monitor and move --together take several"},
        {{"--slave", "1,2", "read-register", "0x418"},
         "read-register is for one controller, and --slave names 2; read, monitor and move --together take several"},
        {{"--slave", "1,2", "write-register", "0x104", "1"},
         "write-register is for one controller, and --slave names 2; read, monitor and move --together take several"},
    };
    for (const Case& c : cases) {
        Parsed p;
        // The label shows the first two words, so each row needs at least two.
        EXPECT_EQ(problemOf(c.words, &p), c.problem) << c.words.front() << " " << c.words[1];
    }
    Parsed together;
    // The addresses stay in the order typed, 7 before 2, and the trigger stays on without being
    // named.
    ASSERT_EQ(problemOf({"move", "-5", "--slave", "7,2", "--together"}, &together), "");
    EXPECT_TRUE(together.invocation.move.together);
    EXPECT_TRUE(together.invocation.move.trigger);
    EXPECT_EQ(together.invocation.connection.slaves, std::vector<int>({7, 2}));
}

// Follows both settings from the option through the connection to the line settings derived from
// it. Names must match exactly, in lower case.
TEST(CliParse, ParityAndStopBits)
{
    struct Case {
        std::vector<std::string> words;
        const char* problem;
        // What the connection must hold afterwards. For a refused row this is the default, as a
        // bad value must not leave a half-made change behind.
        Parity parity;
        StopBits stopBits;
    };
    // --stop-bits is read as a whole number, so "1.5" is refused and not cut down to 1.
    // 18446744073709551618 is 2^64 + 2 and would pass as 2 if it wrapped.
    const std::vector<Case> cases = {
        {{"read", "--parity", "none"}, "", Parity::none, StopBits::one},
        {{"--parity", "even", "read"}, "", Parity::even, StopBits::one},
        {{"read", "--parity=odd", "--stop-bits", "2"}, "", Parity::odd, StopBits::two},
        {{"read", "--stop-bits", "1"}, "", Parity::none, StopBits::one},
        {{"read", "--parity", "EVEN"}, "bad value for --parity: 'EVEN' (none, even or odd)", Parity::none, StopBits::one},
        {{"read", "--parity", "mark"}, "bad value for --parity: 'mark' (none, even or odd)", Parity::none, StopBits::one},
        {{"read", "--parity", ""}, "bad value for --parity: '' (none, even or odd)", Parity::none, StopBits::one},
        // A list is for scan alone.
        {{"read", "--parity", "none,even"}, "bad value for --parity: 'none,even' (none, even or odd)", Parity::none,
         StopBits::one},
        {{"read", "--parity"}, "--parity needs a value", Parity::none, StopBits::one},
        {{"read", "--stop-bits", "0"}, "bad value for --stop-bits: '0' (1 to 2)", Parity::none, StopBits::one},
        {{"read", "--stop-bits", "3"}, "bad value for --stop-bits: '3' (1 to 2)", Parity::none, StopBits::one},
        {{"read", "--stop-bits", "1.5"}, "bad value for --stop-bits: '1.5' (1 to 2)", Parity::none, StopBits::one},
        {{"read", "--stop-bits", "18446744073709551618"}, "bad value for --stop-bits: '18446744073709551618' (1 to 2)",
         Parity::none, StopBits::one},
    };
    for (const Case& c : cases) {
        Parsed p;
        EXPECT_EQ(problemOf(c.words, &p), c.problem) << c.words[1] << " " << c.words[2];
        EXPECT_EQ(p.invocation.connection.parity, c.parity) << c.words[2];
        EXPECT_EQ(p.invocation.connection.stopBits, c.stopBits) << c.words[2];
        // The same two values must come through the conversion unchanged. No row sets a speed, so
        // the baud rate is always the default.
        const LineSettings line = lineSettings(p.invocation.connection);
        EXPECT_EQ(line.parity, c.parity);
        EXPECT_EQ(line.stopBits, c.stopBits);
        EXPECT_EQ(line.baudRate, 115200);
    }
}

// The frame silence reaches the line settings the bus is made with.
TEST(CliParse, FrameSilence)
{
    using zentravo::FrameSilence;
    // The type has no name because only this array uses it, which is why the loop below takes its
    // rows by auto. Rows that are refused expect fixed, the same rule as when the option isn't
    // given.
    const struct {
        std::vector<std::string> words;
        const char* problem;
        FrameSilence rule;
    } cases[] = {
        {{"read"}, "", FrameSilence::fixed},
        {{"read", "--frame-silence", "characters"}, "", FrameSilence::characters},
        {{"--frame-silence=none", "read"}, "", FrameSilence::none},
        {{"read", "--frame-silence", "fixed"}, "", FrameSilence::fixed},
        {{"read", "--frame-silence", "short"}, "bad value for --frame-silence: 'short' (fixed, characters or none)",
         FrameSilence::fixed},
        {{"read", "--frame-silence"}, "--frame-silence needs a value", FrameSilence::fixed},
    };
    for (const auto& c : cases) {
        Parsed p;
        EXPECT_EQ(problemOf(c.words, &p), c.problem) << c.words.back();
        // Read from the converted line settings and not from the connection, so a rule lost in the
        // conversion would show up here.
        EXPECT_EQ(lineSettings(p.invocation.connection).frameSilence, c.rule) << c.words.back();
    }
}

// scan keeps its addresses, speeds and parities as lists of its own, apart from the single values
// in the connection that the other commands use.
TEST(CliParse, ScanDefaultsAndLists)
{
    Parsed p;
    ASSERT_EQ(problemOf({"--port", "/dev/pts/3", "scan"}, &p), "");
    EXPECT_EQ(p.invocation.command, Command::scan);
    EXPECT_EQ(p.invocation.scan.slaves, allSlaveAddresses());
    EXPECT_EQ(p.invocation.scan.bauds, std::vector<int>({9600, 19200, 38400, 57600, 115200}));
    EXPECT_EQ(p.invocation.scan.parities, std::vector<Parity>({Parity::none, Parity::even}));
    // Shorter than the 1 s of the other commands because a scan spends most of its time on
    // silence. The defaults make 247 addresses x 5 speeds x 2 parities = 2470 tries: about 2
    // minutes at 0.05 s each if none answers, but over 40 at 1 s.
    EXPECT_DOUBLE_EQ(p.invocation.connection.timeoutSeconds, 0.05);
    EXPECT_TRUE(p.invocation.connection.fast);

    // Lists given replace the defaults and keep their order, so 115200 comes before 9600 (0x2580).
    // Stop bits have no list: the one value goes into the connection and holds for the whole scan.
    ASSERT_EQ(problemOf({"scan", "--slaves", "2-4,9", "--bauds", "115200,0x2580", "--parity", "odd,none",
                         "--stop-bits", "2", "--timeout", "0.3"},
                        &p),
              "");
    EXPECT_EQ(p.invocation.scan.slaves, std::vector<int>({2, 3, 4, 9}));
    EXPECT_EQ(p.invocation.scan.bauds, std::vector<int>({115200, 9600}));
    EXPECT_EQ(p.invocation.scan.parities, std::vector<Parity>({Parity::odd, Parity::none}));
    EXPECT_EQ(p.invocation.connection.stopBits, StopBits::two);
    EXPECT_DOUBLE_EQ(p.invocation.connection.timeoutSeconds, 0.3);

    // Given before the command, --parity is still scan's list.
    ASSERT_EQ(problemOf({"--parity", "even", "scan"}, &p), "");
    // What --parity means depends on a command that comes later in the line, so its value can't be
    // settled when the option is met. It ends up in the scan's list, and the connection's own
    // parity keeps its default.
    EXPECT_EQ(p.invocation.scan.parities, std::vector<Parity>({Parity::even}));
    EXPECT_EQ(p.invocation.connection.parity, Parity::none);

    // A network port is fine for scan as long as neither --bauds nor --parity is named; their
    // defaults don't count as named.
    ASSERT_EQ(problemOf({"--port", "mbtcp://127.0.0.1:1502", "scan", "--slaves", "1-3"}, &p), "");
}

// Covers the lists of scan and the options that belong to the other commands. --slaves follows the
// same rules as --slave, with its own name in the message.
TEST(CliParse, ScanRefusals)
{
    struct Case {
        std::vector<std::string> words;
        const char* problem;
    };
    // A dash has no meaning in --bauds, so "9600-19200" is one bad number. 18446744073709561216 is
    // 2^64 + 9600, which would wrap to a valid speed. For a network port it is naming --bauds or
    // --parity that is refused, even with the default value none. The scheme is recognised in
    // upper case too, and the port is quoted as it was typed.
    const std::vector<Case> cases = {
        {{"scan", "--slaves", "0-5"}, "bad value for --slaves: '0-5' (1 to 247)"},
        {{"scan", "--slaves", "1-5,4"}, "bad value for --slaves: '1-5,4' (4 named twice)"},
        {{"scan", "--slaves", "9-2"}, "bad value for --slaves: '9-2' (a range goes from low to high)"},
        {{"scan", "--bauds", "9600,9600"}, "bad value for --bauds: '9600,9600' (9600 named twice)"},
        {{"scan", "--bauds", "0"}, "bad value for --bauds: '0' (1 to 100000000)"},
        {{"scan", "--bauds", "9600,100000001"}, "bad value for --bauds: '100000001' in '9600,100000001' (1 to 100000000)"},
        {{"scan", "--bauds", "18446744073709561216"}, "bad value for --bauds: '18446744073709561216' (1 to 100000000)"},
        // Speeds are listed, not ranged.
        {{"scan", "--bauds", "9600-19200"}, "bad value for --bauds: '9600-19200' (1 to 100000000)"},
        {{"scan", "--parity", "none,none"}, "bad value for --parity: 'none,none' (none named twice)"},
        {{"scan", "--parity", "even,mark"}, "bad value for --parity: 'mark' in 'even,mark' (none, even or odd)"},
        {{"scan", "--parity", "even,"}, "bad value for --parity: '' in 'even,' (none, even or odd)"},
        {{"scan", "--slave", "2"}, "scan tries the addresses of --slaves, not --slave"},
        {{"--baud", "9600", "scan"}, "scan tries the speeds of --bauds, not --baud"},
        {{"scan", "all"}, "unexpected argument 'all'"},
        {{"read", "--slaves", "1-3"}, "unknown option '--slaves' for read"},
        {{"--port", "tcp://127.0.0.1:1502", "scan", "--bauds", "9600"},
         "--bauds and --parity are for a serial line, not tcp://127.0.0.1:1502"},
        {{"--port", "MBTCP://[::1]:502", "scan", "--parity", "none"},
         "--bauds and --parity are for a serial line, not MBTCP://[::1]:502"},
    };
    for (const Case& c : cases) {
        Parsed p;
        EXPECT_EQ(problemOf(c.words, &p), c.problem) << c.words.back();
        EXPECT_EQ(p.outcome, Outcome::bad) << c.words.back();
    }
}

TEST(CliLines, TraceCsvAndRegisterFormats)
{
    EXPECT_EQ(traceLine(0.0123456, true, {0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C}),
              "[  0.012346] -> 01 03 04 18 00 02 45 3C");
    EXPECT_EQ(traceLine(12.5, false, {0xFF, 0x0A}), "[ 12.500000] <- FF 0A");
    // false leaves out the slave column, and the sample below names no slave, so header and row
    // have the same four columns.
    EXPECT_EQ(csvHeader(false), "time_s,position,speed,current");
    EXPECT_EQ(csvLine({1.2344, {-100, -50, 12}}), "1.234,-100,-50,12");
    // The signed reading is added only when the top bit is set, where the two readings differ:
    // 0xFFF6 is 65526, or 65526 - 65536 = -10. 0x8000 is the first value to get it, and 50 reads
    // the same either way.
    EXPECT_EQ(registerLine(0x041A, 0x0032), "0x041A = 0x0032 = 50");
    EXPECT_EQ(registerLine(0x041B, 0xFFF6), "0x041B = 0xFFF6 = 65526 (signed -10)");
    EXPECT_EQ(registerLine(0x041B, 0x8000), "0x041B = 0x8000 = 32768 (signed -32768)");
}

// A slave of 0 means "don't show it". That can't be mistaken for a controller, since addresses
// start at 1.
TEST(CliLines, TheSlaveIsShownOnlyWhenThereAreSeveral)
{
    EXPECT_EQ(readLine({9000, 0, 0}, 0), "position 9000, speed 0, current 0");
    EXPECT_EQ(readLine({-5, -20, 12}, 2), "slave 2: position -5, speed -20, current 12");
    // The slave column comes right after the time in the header and has to stand in the same place
    // in the rows, or readers would take one column for another.
    EXPECT_EQ(csvHeader(true), "time_s,slave,position,speed,current");
    EXPECT_EQ(csvLine({0.5, {7, 10, 5}, 247}), "0.500,247,7,10,5");
    // The fields are right-aligned to fixed widths, so successive samples stay in columns. The
    // slave number is padded to three places, enough for 247.
    EXPECT_EQ(monitorLine({1.25, {9000, 0, 0}, 0}),
              "    1.250 s  position        9000  speed      0  current      0");
    EXPECT_EQ(monitorLine({1.25, {9000, 0, 0}, 3}),
              "    1.250 s  slave   3  position        9000  speed      0  current      0");
}

}  // namespace
}  // namespace zentravo::cli
