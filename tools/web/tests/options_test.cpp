#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentravo::web {
namespace {

Parsed parseLine(std::vector<const char*> words)
{
    words.insert(words.begin(), "zentravo-web");
    return parse(static_cast<int>(words.size()), words.data());
}

TEST(WebOptions, BrokerModeTakesTheBridgesBrokerOptions)
{
    const Parsed parsed = parseLine({"--broker", "mqtts://[::1]:8884", "--ca-file", "ca.pem", "--username", "op",
                                     "--password-file", "pw", "--topic-prefix", "plant/cell1", "--id", "desk.2",
                                     "--allow-commands"});
    ASSERT_EQ(parsed.outcome, Outcome::run) << parsed.problem;
    const Options& o = parsed.options;
    ASSERT_TRUE(o.broker.has_value());
    EXPECT_TRUE(o.broker->tls);
    EXPECT_EQ(o.broker->host, "::1");
    EXPECT_EQ(o.broker->port, 8884);
    EXPECT_EQ(o.caFile, "ca.pem");
    EXPECT_EQ(o.username, "op");
    EXPECT_EQ(o.passwordFile, "pw");
    EXPECT_EQ(o.topicPrefix, "plant/cell1");
    EXPECT_EQ(o.id, "desk.2");
    EXPECT_TRUE(o.slaves.empty());

    const Parsed plain = parseLine({"--broker", "mqtt://broker.example"});
    ASSERT_EQ(plain.outcome, Outcome::run) << plain.problem;
    EXPECT_FALSE(plain.options.broker->tls);
    EXPECT_EQ(plain.options.broker->port, 1883);
    EXPECT_EQ(plain.options.topicPrefix, "zentravo");
    EXPECT_FALSE(parseLine({}).options.broker.has_value());
}

TEST(WebOptions, BrokerOptionsRefusedWithTheBridgesReasons)
{
    struct Case {
        std::vector<const char*> words;
        const char* problem;
    };
    const std::vector<Case> cases = {
        {{"--broker", "mqtt://user:s3cret@host"},
         "bad broker: no user or password in its URL; use --username and --password-file"},
        {{"--broker", "http://host"}, "bad broker 'http://host' (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])"},
        {{"--broker", "mqtt://host:"}, "bad broker 'mqtt://host:': no port after the colon"},
        {{"--broker", "mqtt://host:70000"}, "bad port in broker 'mqtt://host:70000' (1 to 65535)"},
        {{"--broker", "mqtt://[::1"}, "bad broker 'mqtt://[::1': no ] after the IPv6 address"},
        {{"--broker", "mqtt://host", "--password", "s3cret"},
         "--password is refused: a password on the command line is seen by every user of the machine (ps); use "
         "--password-file FILE or $ZENTRAVO_MQTT_PASSWORD"},
        {{"--broker", "mqtt://host", "--password=s3cret"},
         "--password is refused: a password on the command line is seen by every user of the machine (ps); use "
         "--password-file FILE or $ZENTRAVO_MQTT_PASSWORD"},
        {{"--broker", "mqtt://host", "--topic-prefix", "a/+/b"},
         "bad topic prefix 'a/+/b' (topic levels without + or #, no leading, trailing or empty level)"},
        {{"--broker", "mqtt://host", "--topic-prefix", "a/"},
         "bad topic prefix 'a/' (topic levels without + or #, no leading, trailing or empty level)"},
        {{"--broker", "mqtt://host", "--id", "a b"}, "bad id 'a b' (letters, digits, _ - . up to 64)"},
        {{"--broker", "mqtt://host", "--ca-file", "ca.pem"}, "--ca-file is for an mqtts:// broker"},
        {{"--broker", "mqtt://host", "--port", "/dev/ttyUSB0"},
         "--broker and --port together: with --broker the controllers are those the bridges publish"},
        {{"--port", "/dev/ttyUSB0", "--broker", "mqtt://host"},
         "--broker and --port together: with --broker the controllers are those the bridges publish"},
        {{"--broker", "mqtt://host", "--slave", "1-2"},
         "--broker and --slave together: with --broker the controllers are those the bridges publish"},
        {{"--username", "op"}, "--username is for --broker"},
        {{"--topic-prefix", "plant"}, "--topic-prefix is for --broker"},
        {{"--broker"}, "--broker needs a value"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parseLine(c.words);
        std::string line;
        for (const char* word : c.words) {
            line += std::string(" ") + word;
        }
        EXPECT_EQ(parsed.outcome, Outcome::bad) << line;
        EXPECT_EQ(parsed.problem, c.problem) << line;
        EXPECT_EQ(parsed.problem.find("s3cret"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace zentravo::web
