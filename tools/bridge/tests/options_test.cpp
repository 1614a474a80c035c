/*
 * Checks how the bridge's options are read, from the command line through parse and from
 * configuration text through parseConfigText, and how CommandRecord treats repeated command ids.
 * The option tests compare the outcome and the whole problem text, so rewording a message in the
 * parser means changing it here too. The configuration tests first parse text in memory, then
 * write a temporary file and pass it by --config, to show how its settings join those of the
 * command line. The last test needs its calls in the order written, since each answer of the
 * record depends on the ids admitted before it.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "messages.h"

namespace zentravo::bridge {
namespace {

// Puts a program name in front, so that argc and argv look as they do in main. The vector is taken
// by value, so the insertion leaves the caller's list alone, but the pointers are borrowed: a
// c_str() passed in must outlive the call.
Parsed parseLine(std::vector<const char*> words)
{
    words.insert(words.begin(), "zentravo-bridge");
    return parse(static_cast<int>(words.size()), words.data());
}

TEST(BridgeOptions, VersionAsksForNothingElse)
{
    EXPECT_EQ(parseLine({"--version"}).outcome, Outcome::version);
    // A complete controller before --version does not turn the outcome into run.
    EXPECT_EQ(parseLine({"--controller", "left=/dev/ttyUSB0:1", "--version"}).outcome, Outcome::version);
    // A flag given a value is refused, even where the bare flag would decide the outcome.
    EXPECT_EQ(parseLine({"--version=1"}).outcome, Outcome::bad);
}

TEST(BridgeOptions, ControllersLinesAndBroker)
{
    // The third controller uses the --controller=VALUE form, so the first '=' ends the option and
    // the next one ends the name. It shares port and speed with the first and differs in slave, 3
    // against 2, which is what lets the group pair=left,right stand on one line.
    const Parsed parsed = parseLine({"--controller", "left=/dev/ttyUSB0@57600:2", "--controller",
                                     "gw=tcp://[::1]:1502:7", "--controller=right=/dev/ttyUSB0@57600:3", "--broker",
                                     "mqtts://broker.example:8884", "--rate", "20", "--allow-commands", "--group",
                                     "pair=left,right"});
    // ASSERT rather than EXPECT: the checks below index into the controllers, which a refused line
    // need not have filled.
    ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.problem;
    const Options& o = parsed.options;
    ASSERT_EQ(o.controllers.size(), 3u);
    EXPECT_EQ(o.controllers[0].port, "/dev/ttyUSB0");
    EXPECT_EQ(o.controllers[0].baud, 57600);
    EXPECT_EQ(o.controllers[0].slave, 2);
    EXPECT_EQ(o.controllers[1].port, "tcp://[::1]:1502");
    // No @BAUD was given for this one, so the default speed is expected.
    EXPECT_EQ(o.controllers[1].baud, 115200);
    EXPECT_EQ(o.controllers[1].slave, 7);
    EXPECT_TRUE(o.broker.tls);
    EXPECT_EQ(o.broker.host, "broker.example");
    EXPECT_EQ(o.broker.port, 8884);
    EXPECT_DOUBLE_EQ(o.rateHz, 20.0);
    EXPECT_TRUE(o.allowCommands);
    EXPECT_EQ(o.topicPrefix, "zentravo");
}

TEST(BridgeOptions, RefusedWithTheReason)
{
    struct Case {
        std::vector<const char*> words;
        const char* problem;
    };
    // The slaves beyond 248 are numbers that would look valid if narrowed before the range check:
    // 257 becomes 1 in 8 bits, and 4294967297, which is 2^32 + 1, becomes 1 in 32 bits. In the
    // case of two speeds the second controller names none, so its 115200 is the default clashing
    // with 9600.
    const std::vector<Case> cases = {
        {{}, "no controller: name one with --controller NAME=PORT[@BAUD]:SLAVE or in --config FILE"},
        {{"--controller", "a=/dev/x:1", "--password", "s3cret"},
         "--password is refused: a password on the command line is seen by every user of the machine (ps); use "
         "--password-file FILE or $ZENTRAVO_MQTT_PASSWORD"},
        {{"--controller", "a=/dev/x:248"}, "bad slave in controller 'a=/dev/x:248' (1 to 247)"},
        {{"--controller", "a=/dev/x:0"}, "bad slave in controller 'a=/dev/x:0' (1 to 247)"},
        {{"--controller", "a=/dev/x:256"}, "bad slave in controller 'a=/dev/x:256' (1 to 247)"},
        {{"--controller", "a=/dev/x:-256"}, "bad slave in controller 'a=/dev/x:-256' (1 to 247)"},
        {{"--controller", "a=/dev/x:257"}, "bad slave in controller 'a=/dev/x:257' (1 to 247)"},
        {{"--controller", "a=/dev/x:4294967297"}, "bad slave in controller 'a=/dev/x:4294967297' (1 to 247)"},
        {{"--controller", "a=/dev/x"}, "bad controller 'a=/dev/x' (NAME=PORT[@BAUD]:SLAVE, e.g. left=/dev/ttyUSB0@115200:1)"},
        {{"--controller", "a/b=/dev/x:1"}, "bad controller name 'a/b' (letters, digits, _ - . up to 64)"},
        {{"--controller", "a=/dev/x@0:1"}, "bad speed in controller 'a=/dev/x@0:1' (1 to 100000000 bit/s)"},
        {{"--controller", "a=/dev/x:1", "--controller", "a=/dev/y:1"}, "controller 'a' named twice"},
        {{"--controller", "a=/dev/x:1", "--controller", "b=/dev/x:1"}, "two controllers at slave 1 on /dev/x"},
        {{"--controller", "a=/dev/x@9600:1", "--controller", "b=/dev/x:2"},
         "controllers on /dev/x at two speeds (9600 and 115200 bit/s): one line has one speed"},
        {{"--controller", "a=/dev/x:1", "--controller", "b=/dev/y:1", "--group", "g=a,b"},
         "group 'g': 'b' is on another line; one broadcast starts the controllers of one line"},
        {{"--controller", "a=/dev/x:1", "--group", "g=a,z"}, "group 'g': no controller 'z'"},
        {{"--controller", "a=/dev/x:1", "--group", "g=a"}, "bad group 'g=a' (two or more controllers, NAME=C1,C2,...)"},
        {{"--controller", "a=/dev/x:1", "--rate", "0"}, "bad value for rate: '0' (0.01 to 1000 per second)"},
        {{"--controller", "a=/dev/x:1", "--rate", "5", "--rate", "6"}, "rate given twice"},
        {{"--controller", "a=/dev/x:1", "--broker", "tcp://h:1"}, "bad broker 'tcp://h:1' (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])"},
        {{"--controller", "a=/dev/x:1", "--broker", "mqtt://h:70000"}, "bad port in broker 'mqtt://h:70000' (1 to 65535)"},
        {{"--controller", "a=/dev/x:1", "--broker", "mqtt://user:pw@h"},
         "bad broker: no user or password in its URL; use --username and --password-file"},
        {{"--controller", "a=/dev/x:1", "--broker", "mqtts://user@h:8883"},
         "bad broker: no user or password in its URL; use --username and --password-file"},
        {{"--controller", "a=/dev/x:1", "--ca-file", "ca.pem"}, "--ca-file is for an mqtts:// broker"},
        {{"--controller", "a=/dev/x:1", "--topic-prefix", "plant/#"},
         "bad topic prefix 'plant/#' (topic levels without + or #, no leading, trailing or empty level)"},
        {{"--controller", "a=/dev/x:1", "--allow-commands=yes"}, "--allow-commands takes no value"},
        {{"--controller", "a=/dev/x:1", "--speed", "5"}, "unknown option '--speed'"},
        {{"--controller"}, "--controller needs a value"},
        {{"--config", "/nonexistent/bridge.conf"}, "cannot read the configuration file /nonexistent/bridge.conf"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parseLine(c.words);
        // EXPECT lets the loop go on to the other cases after a failure, and the streamed problem
        // text tells which case failed.
        EXPECT_EQ(parsed.outcome, Outcome::bad) << c.problem;
        EXPECT_EQ(parsed.problem, c.problem);
    }
}

TEST(BridgeConfigFile, LinesNumberedInProblems)
{
    struct Case {
        const char* text;
        const char* problem;
    };
    // Comments and blank lines count in the reported number: in the first text, speed stands after
    // a comment, a blank line and rate, hence b.conf:4.
    const Case cases[] = {
        {"# plant\n\nrate = 5\nspeed = 9\n", "b.conf:4: unknown key 'speed'"},
        {"password = x\n", "b.conf:1: no password in the configuration file: put it in a file of its own "
                           "(password-file) that only the bridge's user may read"},
        {"rate\n", "b.conf:1: rate needs a value (rate = VALUE)"},
        {"broker =\n", "b.conf:1: broker needs a value (broker = VALUE)"},
        {"config = other.conf\n", "b.conf:1: a configuration file cannot name another"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so that no setting or problem of one text can show up in the check
        // of the next.
        std::vector<Setting> settings;
        std::string problem;
        EXPECT_FALSE(parseConfigText(c.text, "b.conf", settings, problem)) << c.text;
        EXPECT_EQ(problem, c.problem);
    }
}

// A file saved with a byte-order mark, and comments after the settings, read as the plain text.
TEST(BridgeConfigFile, ByteOrderMarkAndCommentsAfterASetting)
{
    // A hex escape takes in every hex digit that follows it, so the mark can be written directly
    // before "rate" only because 'r' is not one; a key starting with a to f would need the literal
    // split there. In the last setting the '#' follows no blank and stays part of the value.
    const std::string text = "\xEF\xBB\xBFrate = 5  # per second\n"
                             "controller = a=/dev/x:1\t# the left gripper\n"
                             "   # a line of its own\n"
                             "allow-commands # on\n"
                             "password-file = /etc/zentravo/pass#1\n";
    std::vector<Setting> settings;
    std::string problem;
    ASSERT_TRUE(parseConfigText(text, "b.conf", settings, problem)) << problem;
    ASSERT_EQ(settings.size(), 4u);
    EXPECT_EQ(settings[0].key, "rate");
    EXPECT_EQ(settings[0].value, "5");
    EXPECT_EQ(settings[1].value, "a=/dev/x:1");
    EXPECT_EQ(settings[2].key, "allow-commands");
    // With the comment cut off, nothing is left but the key, and that reads as a key without a
    // value, not as one with an empty value.
    EXPECT_FALSE(settings[2].hasValue);
    EXPECT_EQ(settings[3].value, "/etc/zentravo/pass#1");
    // The fourth setting is on the fifth line, because the comment on a line of its own is
    // counted.
    EXPECT_EQ(settings[3].where, "b.conf:5");

    settings.clear();
    EXPECT_FALSE(parseConfigText("\xEF\xBB\xBFspeed = 9 # no such key\n", "b.conf", settings, problem));
    EXPECT_EQ(problem, "b.conf:1: unknown key 'speed'");
}

TEST(BridgeConfigFile, CombinedWithTheCommandLine)
{
    const std::string path = ::testing::TempDir() + "bridge_options_test.conf";
    {
        std::ofstream file(path);
        file << "# two controllers on one line\n"
                "controller = left=/dev/ttyS0:1\n"
                "  controller=right=/dev/ttyS0:2  \n"
                "group = pair=left,right\n"
                "rate = 5\n"
                "allow-commands\n"
                "topic-prefix = plant/cell1\n"
                "rate = 6\n";
    }
    Parsed parsed = parseLine({"--config", path.c_str()});
    EXPECT_EQ(parsed.problem, path + ":8: rate given twice");

    {
        // Opening the same path again truncates it, so nothing of the first text remains.
        std::ofstream file(path);
        file << "controller = left=/dev/ttyS0:1\ncontroller=right=/dev/ttyS0:2\nrate = 5\nallow-commands = false\n";
    }
    // The two kinds of setting combine differently: the rate of the command line replaces the one
    // in the file, while its controller is added after the two from the file, giving left, right,
    // far.
    parsed = parseLine({"--config", path.c_str(), "--rate", "7", "--controller", "far=mbtcp://10.0.0.9:502:1"});
    ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.problem;
    EXPECT_DOUBLE_EQ(parsed.options.rateHz, 7.0);  // the command line wins
    // In the file the flag may be switched off with a value, whereas the command line refuses
    // --allow-commands=yes.
    EXPECT_FALSE(parsed.options.allowCommands);
    ASSERT_EQ(parsed.options.controllers.size(), 3u);
    EXPECT_EQ(parsed.options.controllers[0].name, "left");
    EXPECT_EQ(parsed.options.controllers[2].port, "mbtcp://10.0.0.9:502");
    std::remove(path.c_str());
}

TEST(BridgeRecord, AnswersKeptForTheLastIds)
{
    CommandRecord record;
    std::string result;
    EXPECT_EQ(record.admit("x", result), CommandRecord::Seen::fresh);
    // The same id again before its answer is stored: it is neither new nor answerable yet.
    EXPECT_EQ(record.admit("x", result), CommandRecord::Seen::inProgress);
    record.answer("x", "answer of x");
    EXPECT_EQ(record.admit("x", result), CommandRecord::Seen::answered);
    EXPECT_EQ(result, "answer of x");
    // Adds kCapacity new ids after x, one more in total than the record keeps, so x as the oldest
    // has to go.
    for (std::size_t i = 0; i < CommandRecord::kCapacity; ++i) {
        const std::string id = "n" + std::to_string(i);
        ASSERT_EQ(record.admit(id, result), CommandRecord::Seen::fresh);
        record.answer(id, "a");
    }
    // Looked up before x, because admitting x as fresh takes a place of its own. The id n1 exists
    // only if kCapacity is at least 2.
    EXPECT_EQ(record.admit("n1", result), CommandRecord::Seen::answered);
    EXPECT_EQ(record.admit("x", result), CommandRecord::Seen::fresh);  // the oldest, forgotten
}

}  // namespace
}  // namespace zentravo::bridge
