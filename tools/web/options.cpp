/*
 * Turns the argument list into Options plus an outcome that main switches on. The shared argument
 * walker drives a Handler, which checks each option by itself, stores good values and remembers
 * the first problem. parse then settles what needs the whole line: help and version win over
 * errors, options of a line and of a broker do not mix, and the default slaves depend on whether a
 * port was named. The help text is built here too, partly from the lines of the shared broker
 * options.
 */
#include "options.h"

#include <optional>
#include <set>

#include "zentravo/slave_address.h"

namespace zentravo::web {

namespace {

// The same limits are written out in the --rate message and in the help text, so all three change
// together.
constexpr double kMinRate = 0.1;
constexpr double kMaxRate = 1000.0;

// Writes straight into the Parsed it is given, which must outlive it. After a failure the options
// may be half filled, so they count only when parse gives Outcome::run.
class Handler : public app::ArgumentHandler {
public:
    explicit Handler(Parsed& parsed) : parsed_(parsed) {}

    int valueCount(const std::string& name) const override
    {
        // --password is listed as taking no value so that it reaches option() and is refused
        // there. It must not move to the other set, or the walker would ask for a value first.
        static const std::set<std::string> flags = {"--allow-commands", "--help", "-h", "--version", "--password"};
        static const std::set<std::string> valued = {
            "--port",   "--slave",         "--baud",     "--timeout",      "--listen", "--token-file", "--rate",
            "--token",  "--broker",        "--ca-file",  "--username",     "--password-file", "--topic-prefix",
            "--id"};
        // The number of values the option takes, with -1 for a name this program does not know.
        return flags.count(name) != 0 ? 0 : valued.count(name) != 0 ? 1 : -1;
    }

    void option(const std::string& name, const std::string& value) override
    {
        // Noted before the value is checked and whatever it is, because parse later asks which
        // options were named, not which hold something other than their default.
        seen(name);
        Options& o = parsed_.options;
        long long number = 0;
        if (name == "--help" || name == "-h") {
            asked(Outcome::help);
        } else if (name == "--version") {
            asked(Outcome::version);
        } else if (name == "--allow-commands") {
            o.allowCommands = true;
        } else if (name == "--port") {
            if (value.empty()) {
                fail("--port needs a port name");
            }
            o.port = value;
        } else if (name == "--slave") {
            slaves(value);
        } else if (name == "--baud") {
            // settableSpeed looks at number, so it has to come after parseInteger has filled it. A
            // speed within the limits is still refused when the serial port cannot be set to it.
            if (!app::parseInteger(value, 1, app::kMaxBaud, number) || !app::settableSpeed(number)) {
                fail("bad value for --baud: '" + value + "'" + app::settableSpeedsNote());
            } else {
                o.baud = static_cast<int>(number);
            }
        } else if (name == "--timeout") {
            if (!app::parseSeconds(value, app::kMaxSeconds, o.timeoutSeconds)) {
                fail("bad value for --timeout: '" + value + "' (seconds, 0 to 86400)");
            }
        } else if (name == "--rate") {
            double rate = 0.0;
            // parseSeconds is given only the upper limit, so the lower one is tested here: 0.05
            // parses and is then refused. The local variable keeps a refused rate out of the
            // options.
            if (!app::parseSeconds(value, kMaxRate, rate) || rate < kMinRate) {
                fail("bad value for --rate: '" + value + "' (0.1 to 1000 per second)");
            } else {
                o.rateHz = rate;
            }
        } else if (name == "--listen") {
            listen(value);
        } else if (name == "--token-file") {
            o.tokenFile = value;
        } else if (name == "--broker") {
            // Read into a local, so that options.broker, whose presence selects broker mode, is
            // set only by a valid URL.
            mqtt::Broker broker;
            if (const auto problem = mqtt::readBroker(value, broker)) {
                fail(*problem);
            } else {
                o.broker = broker;
            }
        } else if (name == "--ca-file") {
            o.caFile = value;
        } else if (name == "--username") {
            o.username = value;
        } else if (name == "--password-file") {
            o.passwordFile = value;
        } else if (name == "--password") {
            fail(mqtt::passwordRefused());
        } else if (name == "--topic-prefix") {
            if (const auto problem = mqtt::checkTopicPrefix(value)) {
                fail(*problem);
            } else {
                o.topicPrefix = value;
            }
        } else if (name == "--id") {
            if (const auto problem = mqtt::checkId(value)) {
                fail(*problem);
            } else {
                o.id = value;
            }
        } else if (name == "--token") {
            // --token does take a value, so that the word after it is consumed, but the message
            // leaves that value out.
            fail("--token is refused: a token on the command line is seen by every user of the machine (ps); "
                 "use --token-file FILE or $ZENTRAVO_WEB_TOKEN");
        }
    }

    void positional(const std::string& word) override { fail("unexpected argument '" + word + "'"); }

    void refuse(app::WordProblem problem, const std::string& name) override
    {
        // --password gets its own refusal whatever the problem with the word, instead of the
        // general description of that problem.
        fail(name == "--password" ? mqtt::passwordRefused() : app::describe(problem, name));
    }

    // Options of a line, which a broker's controllers have not.
    void seen(const std::string& name) { named_.insert(name); }
    bool named(const std::string& name) const { return named_.count(name) != 0; }

    bool failed() const { return !parsed_.problem.empty(); }
    // Help or version, when asked for: the first of them named.
    Outcome asked() const { return asked_; }

private:
    void asked(Outcome outcome)
    {
        // Outcome::run stands for nothing asked yet, so with --version --help the version is
        // printed.
        if (asked_ == Outcome::run) {
            asked_ = outcome;
        }
    }

    void fail(const std::string& problem)
    {
        // Later problems are dropped: they often follow from the first, like the stray word left
        // after a refused --password.
        if (parsed_.problem.empty()) {
            parsed_.problem = problem;
        }
    }

    // "1,2,3" or "1-4,7": each a unicast address, none twice.
    void slaves(const std::string& text)
    {
        std::vector<int> list;
        std::size_t at = 0;
        // Less or equal, not less: for "1," at ends up at 2, the text's size, and the empty item
        // after the comma is still looked at instead of being passed over. An empty text gets one
        // turn for the same reason.
        while (at <= text.size()) {
            const std::size_t comma = text.find(',', at);
            const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            // The search starts at the second character, so a leading minus is no range: "-3" goes
            // whole to parseInteger, which refuses it as out of range.
            const std::size_t dash = item.find('-', 1);
            long long first = 0;
            long long last = 0;
            const bool ok = dash == std::string::npos
                                ? app::parseInteger(item, app::kFirstSlave, app::kLastSlave, first)
                                : app::parseInteger(item.substr(0, dash), app::kFirstSlave, app::kLastSlave, first) &&
                                      app::parseInteger(item.substr(dash + 1), app::kFirstSlave, app::kLastSlave, last);
            // A single address is a range of one. For "1-4,7" the first item gives 1 to 4 and the
            // second 7 to 7.
            if (dash == std::string::npos) {
                last = first;
            }
            // The second test refuses a range that runs backwards, such as 4-1.
            if (!ok || last < first) {
                fail("bad value for --slave: '" + text + "' (addresses " + std::to_string(zentravo::kFirstSlave) +
                     " to " + std::to_string(zentravo::kLastSlave) + ", e.g. 1,2,3 or 1-4,7)");
                return;
            }
            for (long long slave = first; slave <= last; ++slave) {
                // Compared with all addresses so far, those of earlier ranges too: "1-4,3" fails
                // with slave 3 twice.
                for (const int known : list) {
                    if (known == slave) {
                        fail("bad value for --slave: '" + text + "': slave " + std::to_string(slave) + " twice");
                        return;
                    }
                }
                list.push_back(static_cast<int>(slave));
            }
            if (comma == std::string::npos) {
                break;
            }
            at = comma + 1;
        }
        // Stored only once the whole list is good. A second --slave replaces the first list; it
        // does not add to it.
        parsed_.options.slaves = list;
    }

    // HOST:PORT, an IPv6 address in brackets.
    void listen(const std::string& text)
    {
        // The last colon parts host from port, as an IPv6 address has colons of its own:
        // "[::1]:8080" splits into "[::1]" and "8080".
        const std::size_t colon = text.rfind(':');
        std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
        // The brackets are taken off here, so listenHost holds the bare address; the guard and the
        // start line put them back.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        long long port = 0;
        // Port 0 is let through and means a free port. A text without a colon fails on the first
        // test, before substr could use the missing position.
        if (colon == std::string::npos || host.empty() || !app::parseInteger(text.substr(colon + 1), 0, 65535, port)) {
            fail("bad value for --listen: '" + text + "' (HOST:PORT, e.g. 127.0.0.1:8080 or [::1]:8080)");
            return;
        }
        parsed_.options.listenHost = host;
        parsed_.options.listenPort = static_cast<std::uint16_t>(port);
    }

    Parsed& parsed_;
    Outcome asked_ = Outcome::run;
    std::set<std::string> named_;
};

}  // namespace

// These are the slaves 1 and 2 that the help text names. The static list makes the returned
// reference good for the program's whole life.
const std::vector<int>& defaultSimulatedSlaves()
{
    static const std::vector<int> slaves = {1, 2};
    return slaves;
}

Parsed parse(int argc, const char* const* argv)
{
    Parsed parsed;
    Handler handler(parsed);
    app::walkArguments(argc, argv, handler);
    // Comes before the test for failure and clears the problem, so --help beside a mistyped option
    // still prints the help.
    if (handler.asked() != Outcome::run) {
        parsed.outcome = handler.asked();
        parsed.problem.clear();
        return parsed;
    }
    if (handler.failed()) {
        parsed.outcome = Outcome::bad;
        return parsed;
    }
    const Options& o = parsed.options;
    std::optional<std::string> problem;
    if (o.broker) {
        // Goes through this list in its own order, not that of the command line: with --rate and
        // --port both named, --port is reported.
        for (const char* line : {"--port", "--slave", "--baud", "--timeout", "--rate"}) {
            if (!problem && handler.named(line)) {
                problem = std::string("--broker and ") + line +
                          " together: with --broker the controllers are those the bridges publish";
            }
        }
        if (!problem) {
            // Checked after the whole line is read, because whether a CA file fits depends on the
            // broker's URL, and the two options may come in either order.
            problem = mqtt::checkCaFile(o.caFile, *o.broker);
        }
    } else {
        // Without --broker these would have no effect, so naming one is an error rather than
        // silently ignored.
        for (const char* brokers : {"--ca-file", "--username", "--password-file", "--topic-prefix", "--id"}) {
            if (!problem && handler.named(brokers)) {
                problem = std::string(brokers) + " is for --broker";
            }
        }
    }
    if (problem) {
        parsed.problem = *problem;
        parsed.outcome = Outcome::bad;
        return parsed;
    }
    // Left empty in broker mode, where names come from the broker. On a real port the default is
    // the one slave kDefaultSlave, on the simulator the list of two.
    if (!o.broker && parsed.options.slaves.empty()) {
        parsed.options.slaves =
            parsed.options.port ? std::vector<int>{app::kDefaultSlave} : defaultSimulatedSlaves();
    }
    parsed.outcome = Outcome::run;
    return parsed;
}

std::vector<std::string> helpText()
{
    // The column where the descriptions start; the lines written out below are padded to it by
    // hand.
    constexpr std::size_t kColumn = 23;
    // The first entry must stay the usage line: main prints only front() after a bad command line.
    std::vector<std::string> help = {
        "usage: zentravo-web [--port PORT] [--slave LIST] [--listen HOST:PORT] [--allow-commands] [options]",
        "       zentravo-web --broker URL [--topic-prefix P] [--listen HOST:PORT] [--allow-commands] [options]",
        "Serves a console for the controllers of one line to a browser: their live values, their motions,",
        "their registers and the frames on the line. Without --port it runs the built-in simulated",
        "controllers (slaves 1 and 2) and says so on the page. With --broker it shows every controller",
        "that zentravo-bridge publishes on that broker, and moves them through the bridges' commands.",
        "  --port PORT          a serial port (/dev/ttyUSB0), tcp://HOST:PORT or mbtcp://HOST:PORT",
        "  --slave LIST         the controllers' addresses, e.g. 1,2,3 or 1-4 (default 1)",
        "  --baud N             the serial line's speed in bit/s, 8N1 (default 115200)",
        "  --timeout S          timeout base of each transaction in seconds (default 1.0)",
        "  --rate HZ            rounds of polls a second, as far as the line allows, 0.1-1000 (default 20)",
        "  --listen HOST:PORT   where to serve the page (default 127.0.0.1:8080); port 0 picks a free one",
        "  --allow-commands     take motions, register writes and scans (off by default: watch only)",
        "  --token-file FILE    the token every request must carry, the file's first line; else",
        "                       $ZENTRAVO_WEB_TOKEN; required when --listen is not a loopback address",
    };
    // Without --broker the console serves a line, so its --broker has no default.
    help.push_back(mqtt::helpLine({"--broker URL", "the bridges' broker, mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
                                  kColumn));
    // Starts at 1 because the --broker line pushed above stands in place of the shared list's
    // first entry.
    for (std::size_t i = 1; i < mqtt::brokerHelp().size(); ++i) {
        help.push_back(mqtt::helpLine(mqtt::brokerHelp()[i], kColumn));
    }
    help.push_back(mqtt::helpLine(mqtt::topicPrefixHelp(), kColumn));
    help.insert(help.end(), {
        "  --id ID              starts the console's MQTT client id, ID-web (default: the host's name)",
        "  --help               this text",
        "  --version            the program's version",
    });
    return help;
}

bool isLoopback(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace zentravo::web
