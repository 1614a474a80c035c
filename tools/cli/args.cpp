/*
 * Turns the words of a command line, with defaults from the environment, into a Parsed: an
 * invocation to run, a help text, a version request, or a problem with a usage hint. parse lets a
 * Parser fill the result in three steps: environment defaults, then the words, which
 * app::walkArguments hands back through the ArgumentHandler methods, then the checks that need the
 * whole line. Values are written straight into the invocation as they are met, and a problem does
 * not stop the work; the first one is kept and decides the outcome at the end. The command table
 * at the top serves both the lookup of commands and their help.
 */
#include "args.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "zentravo/transports.h"

namespace zentravo::cli {

namespace {

using app::kFirstSlave;
using app::kLastSlave;
using app::kMaxBaud;
using app::kMaxSeconds;
using app::parseInteger;
using app::parseSeconds;

// Taken from the library's position range; checkArguments casts a number within these bounds to
// std::int32_t, so they have to fit that type.
constexpr long long kInt32Min = zentravo::kPositionRange.low;
constexpr long long kInt32Max = zentravo::kPositionRange.high;
// Modbus limits for one request: 125 registers read, 123 written.
constexpr long long kMaxReadCount = 125;
// Counts values alone; checkWriteRegister adds one for the register address that comes before
// them.
constexpr std::size_t kMaxWriteCount = 123;
// A poll is a transaction per slave; a shorter interval would only load the line and the console.
constexpr double kMinMonitorInterval = 0.01;
// Each retry may take a whole timeout; more than this is a line to fix, not to retry.
constexpr long long kMaxRetries = 10;

// Appended to the general help and to the help of every command. The numbers in it are plain text,
// not taken from the constants: a new kMaxRetries, for example, has to be written into "0-10" by
// hand.
const std::vector<std::string> kGlobalHelp = {
    "global options (anywhere on the line):",
    "  --port NAME        serial port (default COM3; on Linux also a path such as /dev/ttyUSB0),",
    "                     tcp://HOST:PORT (RTU frames through a serial device server) or",
    "                     mbtcp://HOST:PORT (Modbus TCP)",
    "  --slave LIST       Modbus slave address, 1-247 (default 1), or several controllers on the",
    "                     one line as a list with ranges, e.g. 1,3-5: read and monitor print a row",
    "                     for each, move takes --together; the other commands take one",
    "  --baud N           line speed in bit/s (default 115200), one the serial line can be set to",
    "  --parity P         none, even or odd (default none)",
    "  --stop-bits N      1 or 2 (default 1); --baud, --parity and --stop-bits set a serial line",
    "                     and mean nothing for tcp:// and mbtcp://",
    "  --frame-silence R  the quiet kept between a reply and the next request on a serial line:",
    "                     fixed (default; 1.75 ms above 19200 bit/s), characters (3.5 characters",
    "                     at the line's speed) or none; the shorter ones speed up a sweep of",
    "                     several controllers and lose the requests of one that needs the rule",
    "  --timeout S        timeout base for reads and writes in seconds (default 1.0)",
    "  --silence-framing  end each reply 50 ms after its last byte, as the demo does, instead of as",
    "                     soon as its expected length has arrived (for a device that needs it)",
    "  --fast             the default framing, by length; kept for scripts that name it",
    "  --trace            print every request and reply in hex, with a timestamp, on standard error",
    "  --quiet            leave out the client's own lines on standard output (move's trigger line)",
    "  --json             JSON for read, read-register, move --wait, monitor and scan (see each)",
    "  --retries N        send a request again, up to N more times (0-10, default 0), when its",
    "                     reply failed: timeout, CRC or mismatch; not a lost line or a Modbus exception",
    "  --help, -h         help (for a command: zentravo COMMAND --help)",
    "  --version          the tool's version",
    "  --                 ends the options: every word after it is an argument (move -- -100)",
    "environment: ZENTRAVO_PORT, ZENTRAVO_SLAVE and ZENTRAVO_BAUD, when set and not empty, are the",
    "  defaults of --port, --slave and --baud; the options override them",
};

// One row of the command table. The first string of help must be the usage line, because finish
// prints that string by itself after a bad command line, and help must not be empty.
struct CommandInfo {
    Command command;
    const char* name;
    std::vector<std::string> help;
};

// Built on the first call and constant from then on, so the pointers and references that
// findCommand and infoFor return into it stay valid until the program ends. A command without a
// row here cannot be named on the command line.
const std::vector<CommandInfo>& commands()
{
    static const std::vector<CommandInfo> table = {
        {Command::move, "move",
         {"usage: zentravo move POS [--speed P] [--force P] [--param-a N] [--param-b N] [--no-trigger]",
          "                        [--together] [--wait [--wait-timeout S] [--json]]",
          "Loads the motion block (target POS, speed and force in percent, motion parameters A and B)",
          "in one write and starts the motion.",
          "  --speed P          speed, 0-100 percent (default 50)",
          "  --force P          force, 0-100 percent (default 25)",
          "  --param-a N        motion parameter A, 0-65535 (default 60)",
          "  --param-b N        motion parameter B, 0-65535 (default 60)",
          "  --no-trigger       load the block without starting the motion",
          "  --together         load the block of every slave named (--slave 1-3) without starting",
          "                     it, then start them all in the same instant: one broadcast write of 1",
          "                     to the trigger word 0x0108. A broadcast reaches every controller on",
          "                     the line, named or not, and each starts toward the target it has",
          "                     loaded. Several slaves need --together; with --wait, one line per",
          "                     slave once it has settled",
          "  --wait             poll until the position settles, then print where it stopped;",
          "                     a lost line is reopened at the polls, with a backoff up to 0.5 s",
          "                     between attempts; Ctrl-C, SIGTERM or SIGHUP stops the polling",
          "                     (exit status 130, 143 or 129)",
          "  --wait-timeout S   give up waiting after S seconds, exit status 1 (default 30)",
          "  --json             with --wait, one JSON object a line for each slave once it has",
          "                     settled: {\"slave\":1,\"position\":8990,\"target\":9000,\"current\":30,",
          "                     \"result\":\"blocked\"}; result is reached, blocked or past; with",
          "                     --together, first {\"started\":\"together\",\"slaves\":[1,2],...}",
          "With --wait, exit status 3 when a motion stopped short of its target (blocked, as by an",
          "object), unless another failure gives 1; while it waits, a line on standard error shows",
          "the position against the target, when that is a terminal. A negative POS after '--' or",
          "as it is: zentravo move -100, zentravo move -- -100."}},
        {Command::read, "read",
         {"usage: zentravo read [--json]",
          "Reads the reported position, speed and current once, in one transaction. With several",
          "slaves, one line each in the order named: 'slave 2: position 9000, speed 0, current 0'.",
          "  --json             one JSON object a line instead:",
          "                     {\"slave\":2,\"position\":9000,\"speed\":0,\"current\":0}"}},
        {Command::monitor, "monitor",
         {"usage: zentravo monitor [--interval S] [--count N] [--csv | --json]",
          "Polls position, speed and current and prints one line per poll, until interrupted.",
          "  --interval S       seconds from the start of one poll to the next, at least 0.01",
          "                     (default 0.5); after a failed poll, from its end",
          "  --count N          stop after N polls, failed ones included",
          "  --csv              CSV with a header: time_s,position,speed,current",
          "  --json             one JSON object a line for each reading, no header:",
          "                     {\"time_s\":0.500,\"slave\":1,\"position\":0,\"speed\":0,\"current\":0}",
          "With several slaves a poll reads them in turn, one row each with the slave after the",
          "time (CSV: time_s,slave,position,speed,current).",
          "A failed poll prints its error on standard error and the monitor goes on; the exit",
          "status is then 1. A lost line (Read failed, Write failed: an adapter unplugged, a",
          "controller restarted) closes the port, which is reopened at the following polls (at",
          "once, then with a backoff up to 0.5 s between attempts); one line says it was lost",
          "and one that it is back. Ctrl-C (SIGINT), SIGTERM or SIGHUP stops",
          "it at once, between polls, with exit status 130, 143 or 129; standard output closed",
          "(a pipe's reader gone, as in 'zentravo monitor | head') with 141."}},
        {Command::set, "set",
         {"usage: zentravo set position|speed|force|param-a|param-b VALUE",
          "Writes one field of the motion block without starting a motion (see trigger)."}},
        {Command::trigger, "trigger",
         {"usage: zentravo trigger", "Starts a motion with the motion block as loaded."}},
        {Command::readRegister, "read-register",
         {"usage: zentravo read-register REG [COUNT] [--json]",
          "Reads COUNT (1-125, default 1) holding registers from REG. Numbers in decimal or 0x hex.",
          "Prints one line per register: address, value in hex, unsigned and, if negative, signed.",
          "  --json             one JSON object a line instead: {\"register\":1048,\"value\":65535}"}},
        {Command::writeRegister, "write-register",
         {"usage: zentravo write-register REG VALUE...",
          "Writes one register (function 0x06) or, with several values, consecutive registers from",
          "REG in one request (function 0x10, up to 123). Values 0-65535 or -32768..-1, in decimal",
          "or 0x hex."}},
        {Command::scan, "scan",
         {"usage: zentravo scan [--slaves LIST] [--bauds LIST] [--parity LIST] [--json]",
          "Looks for controllers on the line: reads the report block of every address at every",
          "speed and parity named, and prints each controller that answers, one line each:",
          "'slave 2 at 115200 8N1: position 0'. A Modbus exception reply also shows a controller",
          "there, and its line says so.",
          "  --slaves LIST      addresses, a list with ranges such as 1-10,20 (default 1-247)",
          "  --bauds LIST       speeds in bit/s (default 9600,19200,38400,57600,115200)",
          "  --parity LIST      none, even, odd (default none,even); a parity the line cannot",
          "                     carry (a pseudo-terminal has none) is reported once and skipped",
          "  --json             one JSON object a line for each controller that answers:",
          "                     {\"slave\":2,\"baud\":115200,\"frame\":\"8N1\",\"position\":0}, or with",
          "                     \"exception\":N for a Modbus exception; over tcp:// no baud or frame",
          "--stop-bits applies as to every command; --timeout is 0.05 s unless given, and a reply",
          "ends at its length unless --silence-framing. A silent address takes about 0.17 s at",
          "that timeout: 1-247 at one speed and parity about 42 s.",
          "Over tcp:// and mbtcp:// the addresses are tried once, with no speed or parity. While",
          "it works, a line on standard error shows how far it has got, when that is a terminal.",
          "Exit status 0 when a controller answered, 1 when none did."}},
    };
    return table;
}

// The whole name must match, in lower case: no abbreviations. Null means there is no such command,
// which positional reports.
const CommandInfo* findCommand(const std::string& name)
{
    for (const CommandInfo& info : commands()) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

// The row of a command already known. Command::none has no row and gets the first one, move's, so
// a caller that may hold none must check for it before using the name or the help.
const CommandInfo& infoFor(Command command)
{
    for (const CommandInfo& info : commands()) {
        if (info.command == command) {
            return info;
        }
    }
    return commands().front();
}

// The command summaries here are separate from the table in commands(), so a new command needs a
// line in both.
std::vector<std::string> generalHelp()
{
    std::vector<std::string> text = {
        "usage: zentravo [global options] COMMAND [arguments]",
        "Moves and reads a servo-stepper controller over Modbus RTU.",
        "commands:",
        "  move POS [...]              load and start a motion, optionally wait for it to settle",
        "  read                        position, speed and current once",
        "  monitor [...]               position, speed and current on every poll",
        "  set FIELD VALUE             write position, speed, force, param-a or param-b",
        "  trigger                     start the motion as loaded",
        "  read-register REG [COUNT]   read holding registers",
        "  write-register REG VALUE... write holding registers",
        "  scan [...]                  find the controllers on the line: addresses, speeds, parities",
    };
    text.insert(text.end(), kGlobalHelp.begin(), kGlobalHelp.end());
    text.emplace_back("exit status: 0 success, 1 device or connection error, 2 usage error,");
    text.emplace_back("  3 move --wait: a motion stopped short of its target (blocked),");
    text.emplace_back("  130 ended by Ctrl-C (SIGINT), 143 by SIGTERM, 129 by SIGHUP (the console closed),");
    text.emplace_back("  141 by SIGPIPE or standard output closed: the command stops before its next poll");
    text.emplace_back("  and closes the port; a second signal ends the tool at once");
    return text;
}

std::vector<std::string> commandHelp(Command command)
{
    // A copy, since the global options are appended to it and the table must stay as it is.
    std::vector<std::string> text = infoFor(command).help;
    text.insert(text.end(), kGlobalHelp.begin(), kGlobalHelp.end());
    return text;
}

// The text starts with a space because it goes right behind a quoted value: "bad value for
// --retries: '11' (0 to 10)". The overload is chosen by argument type; two plain int arguments
// would convert equally well to long long and to double and would not compile, so at least one has
// to be a long long.
std::string range(long long low, long long high)
{
    return " (" + std::to_string(low) + " to " + std::to_string(high) + ")";
}

std::string range(double low, double high)
{
    // A stream and not std::to_string, which would write 0.01 as 0.010000.
    std::ostringstream text;
    text << " (" << low << " to " << high << " s)";
    return text.str();
}

// A register value: 0-65535, or a negative 16-bit value sent in two's complement.
bool toRegisterValue(const std::string& text, std::uint16_t& value)
{
    long long parsed = 0;
    if (!parseInteger(text, -32768, 65535, parsed)) {
        return false;
    }
    // Keeps the low 16 bits: -1 becomes 65535 and -32768 becomes 32768, while 0 to 65535 pass
    // unchanged.
    value = static_cast<std::uint16_t>(parsed & 0xFFFF);
    return true;
}

// The pieces of a comma-separated list, empty ones included, so that "1,,2" is refused.
std::vector<std::string> listItems(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    // Returns from inside once no comma is left, so there is at least one item: empty text gives
    // one empty item, "1,2" gives two, and "1," gives "1" and an empty one.
    for (;;) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            return items;
        }
        start = comma + 1;
    }
}

// Exact lower-case words; on anything else parity is left as it was, so a caller can pass the
// field that holds its default. Used for a single --parity and for each item of scan's list.
bool parseParity(const std::string& text, Parity& parity)
{
    if (text == "none") {
        parity = Parity::none;
    } else if (text == "even") {
        parity = Parity::even;
    } else if (text == "odd") {
        parity = Parity::odd;
    } else {
        return false;
    }
    return true;
}

// Works as parseParity does: rule changes only when the word is known.
bool parseFrameSilence(const std::string& text, FrameSilence& rule)
{
    if (text == "fixed") {
        rule = FrameSilence::fixed;
    } else if (text == "characters") {
        rule = FrameSilence::characters;
    } else if (text == "none") {
        rule = FrameSilence::none;
    } else {
        return false;
    }
    return true;
}

// The inverse of parseParity, for messages. Having no default label lets a compiler warn when
// Parity gains a value that is not handled here; none leaves the switch and shares the final
// return.
const char* parityName(Parity parity)
{
    switch (parity) {
    case Parity::even:
        return "even";
    case Parity::odd:
        return "odd";
    case Parity::none:
        break;
    }
    return "none";
}

class Parser final : public app::ArgumentHandler {
public:
    explicit Parser(Parsed& result) : result_(result), invocation_(result.invocation) {}

    // The order matters: defaults go first so that the options overwrite them, and finish goes
    // last because an option may stand after the arguments it affects, as in "move 100
    // --no-trigger". A bad environment value is also recorded first and so is the problem
    // reported.
    void run(int argc, const char* const* argv, const Environment& environment)
    {
        defaults(environment);
        app::walkArguments(argc, argv, *this);
        finish();
    }

private:
    // The environment's defaults, before any option overrides them. A bad one is refused as a
    // bad option is, naming the variable, though an option would override it.
    void defaults(const Environment& environment)
    {
        Connection& c = invocation_.connection;
        // A variable set to an empty string counts as not set, and the default already in the
        // invocation stays.
        if (const std::optional<std::string> port = environment("ZENTRAVO_PORT"); port && !port->empty()) {
            c.port = *port;
        }
        if (const std::optional<std::string> slave = environment("ZENTRAVO_SLAVE"); slave && !slave->empty()) {
            // Does not set slaveGiven_, so scan, which refuses --slave, still runs with
            // ZENTRAVO_SLAVE set. The same goes for ZENTRAVO_BAUD and baudGiven_. The first
            // argument becomes part of the message: "bad value for ZENTRAVO_SLAVE in the
            // environment: ...".
            numberList("ZENTRAVO_SLAVE in the environment", *slave, kFirstSlave, kLastSlave, true, c.slaves);
        }
        if (const std::optional<std::string> speed = environment("ZENTRAVO_BAUD"); speed && !speed->empty()) {
            baud("ZENTRAVO_BAUD in the environment", *speed, c.baud);
        }
    }

    // Number of values an option takes (0 or 1), or -1 if it is unknown here.
    int valueCount(const std::string& name) const override
    {
        if (name == "--help" || name == "-h" || name == "--version") {
            return 0;
        }
        if (name == "--port" || name == "--slave" || name == "--baud" || name == "--timeout" || name == "--retries" ||
            name == "--parity" || name == "--stop-bits" || name == "--frame-silence") {
            return 1;
        }
        // --json anywhere, as the global options: which commands take it is checked at the end.
        if (name == "--fast" || name == "--silence-framing" || name == "--trace" || name == "--quiet" ||
            name == "--json") {
            return 0;
        }
        // The options below belong to one command and are known only after its word has been seen:
        // "move 100 --speed 70" is accepted, while in "--speed 70 move 100" the command is still
        // none at --speed, and the option is unknown.
        switch (invocation_.command) {
        case Command::move:
            if (name == "--speed" || name == "--force" || name == "--param-a" || name == "--param-b" ||
                name == "--wait-timeout") {
                return 1;
            }
            if (name == "--no-trigger" || name == "--wait" || name == "--together") {
                return 0;
            }
            break;
        case Command::scan:
            // The plural forms are scan's own; --slave and --baud are accepted above for every
            // command, and checkScan turns them down later.
            if (name == "--slaves" || name == "--bauds") {
                return 1;
            }
            break;
        case Command::monitor:
            if (name == "--interval" || name == "--count") {
                return 1;
            }
            if (name == "--csv") {
                return 0;
            }
            break;
        default:
            break;
        }
        return -1;
    }

    void refuse(app::WordProblem problem, const std::string& name) override
    {
        // Names the command when the option might exist for another one: --csv after read ends in
        // " for read". Before any command word there is nothing to add.
        const bool forCommand = problem == app::WordProblem::unknownOption && invocation_.command != Command::none;
        fail(app::describe(problem, name) + (forCommand ? std::string(" for ") + infoFor(invocation_.command).name : ""));
    }

    // Stores one option that valueCount has accepted; value has no meaning for those that take
    // none. There is no final else, so an option added to valueCount but not here would be
    // accepted without any effect. Apart from the flags and texts kept for finish, a repeated
    // option overwrites the earlier one.
    void option(const std::string& name, const std::string& value) override
    {
        Connection& c = invocation_.connection;
        MoveArgs& m = invocation_.move;
        MonitorArgs& mon = invocation_.monitor;
        if (name == "--help" || name == "-h") {
            help_ = true;
        } else if (name == "--version") {
            version_ = true;
        } else if (name == "--port") {
            if (value.empty()) {
                // Recording the problem does not end the method, and the empty name is still
                // stored below; the outcome is bad by then, so the invocation is not one to run.
                fail("bad value for --port: ''");
            }
            c.port = value;
        } else if (name == "--slave") {
            // Replaces the whole list, the default included: "--slave 1 --slave 2" leaves slave 2
            // alone.
            numberList(name, value, kFirstSlave, kLastSlave, true, c.slaves);
            slaveGiven_ = true;
        } else if (name == "--baud") {
            baud(name, value, c.baud);
            baudGiven_ = true;
        } else if (name == "--parity") {
            // One parity, or for scan a list of them: which is known once the command is.
            parityText_ = value;
            parityGiven_ = true;
        } else if (name == "--stop-bits") {
            // Starts at 1 so that after a refused value the assignment below still has a defined
            // number to choose from.
            int bits = 1;
            integer(name, value, 1, 2, bits);
            c.stopBits = bits == 2 ? StopBits::two : StopBits::one;
        } else if (name == "--frame-silence") {
            if (!parseFrameSilence(value, c.frameSilence)) {
                fail("bad value for --frame-silence: '" + value + "' (fixed, characters or none)");
            }
        } else if (name == "--timeout") {
            seconds(name, value, 0.0, c.timeoutSeconds);
            timeoutGiven_ = true;
        } else if (name == "--slaves") {
            numberList(name, value, kFirstSlave, kLastSlave, true, invocation_.scan.slaves);
        } else if (name == "--bauds") {
            // No ranges for speeds: numberList would expand one into every whole number between
            // its ends.
            numberList(name, value, 1, kMaxBaud, false, invocation_.scan.bauds);
            // A second check after the range check: a speed may be a valid number and still not be
            // one the line can be set to. If numberList refused the text, the list still has its
            // earlier content, and a further problem would be dropped in favour of the first.
            for (const int speed : invocation_.scan.bauds) {
                if (!app::settableSpeed(speed)) {
                    badItem(name, value, std::to_string(speed), app::settableSpeedsNote());
                    break;
                }
            }
            baudsGiven_ = true;
        } else if (name == "--retries") {
            integer(name, value, 0, kMaxRetries, c.retries);
        } else if (name == "--fast") {
            c.fast = true;
        } else if (name == "--silence-framing") {
            // --fast and --silence-framing write the same field, so the later of the two on the
            // line wins.
            c.fast = false;
        } else if (name == "--trace") {
            c.trace = true;
        } else if (name == "--quiet") {
            c.quiet = true;
        } else if (name == "--json") {
            invocation_.json = true;
        } else if (name == "--speed") {
            integer(name, value, zentravo::kPercentRange.low, zentravo::kPercentRange.high, m.speed);
        } else if (name == "--force") {
            integer(name, value, zentravo::kPercentRange.low, zentravo::kPercentRange.high, m.force);
        } else if (name == "--param-a") {
            integer(name, value, zentravo::kParamRange.low, zentravo::kParamRange.high, m.paramA);
        } else if (name == "--param-b") {
            integer(name, value, zentravo::kParamRange.low, zentravo::kParamRange.high, m.paramB);
        } else if (name == "--no-trigger") {
            m.trigger = false;
        } else if (name == "--together") {
            m.together = true;
        } else if (name == "--wait") {
            m.wait = true;
        } else if (name == "--wait-timeout") {
            seconds(name, value, 0.0, m.waitTimeoutSeconds);
            waitTimeoutGiven_ = true;
        } else if (name == "--interval") {
            seconds(name, value, kMinMonitorInterval, mon.intervalSeconds);
        } else if (name == "--count") {
            // Practically no upper limit; the lower one refuses 0, so a count that was given is at
            // least one poll.
            integer(name, value, 1, std::numeric_limits<long long>::max(), mon.count);
        } else if (name == "--csv") {
            mon.csv = true;
        }
    }

    // Parses `text` into `value` if it is an integer within [low, high]; otherwise the problem
    // names `what` and the range, and `value` keeps its default.
    template <typename Int>
    void integer(const std::string& what, const std::string& text, long long low, long long high, Int& value)
    {
        long long parsed = 0;
        if (!parseInteger(text, low, high, parsed)) {
            fail("bad value for " + what + ": '" + text + "'" + range(low, high));
            return;
        }
        // The range was checked on the long long, before narrowing, so the cast keeps the value as
        // long as the caller's bounds fit Int.
        value = static_cast<Int>(parsed);
    }

    // A speed the serial line can be set to, refused before any port is opened.
    void baud(const std::string& what, const std::string& text, int& value)
    {
        long long parsed = 0;
        // Two refusals with different texts: something that is not a number from 1 to kMaxBaud
        // gets the range, and a number within it that the line cannot take gets the note on
        // settable speeds. settableSpeed is thus asked about numbers in range only.
        if (!parseInteger(text, 1, kMaxBaud, parsed)) {
            fail("bad value for " + what + ": '" + text + "'" + range(1LL, kMaxBaud));
        } else if (!app::settableSpeed(parsed)) {
            fail("bad value for " + what + ": '" + text + "'" + app::settableSpeedsNote());
        } else {
            value = static_cast<int>(parsed);
        }
    }

    // A list of numbers within [low, high], and with `ranges` of ranges such as 3-5, each number
    // named once: "1,3-5". On a problem `values` keeps its default.
    void numberList(const std::string& what, const std::string& text, long long low, long long high, bool ranges,
                    std::vector<int>& values)
    {
        // Collected apart and assigned at the end, so an error in the last item leaves no
        // half-filled list behind. For "1,3-5" the items are "1" and "3-5": the first adds 1, the
        // second has its dash at index 1 and adds 3, 4 and 5.
        std::vector<int> parsed;
        for (const std::string& item : listItems(text)) {
            // From the second character: "-5" is a negative number, refused by its range.
            const std::size_t dash = ranges ? item.find('-', 1) : std::string::npos;
            long long first = 0;
            long long last = 0;
            // Both ends of a range must lie within the bounds, so the loop below cannot run
            // further than the bounds allow. In "1,3-300" for slaves the item named at fault is
            // the whole "3-300".
            const bool ok = dash == std::string::npos
                                ? parseInteger(item, low, high, first)
                                : parseInteger(item.substr(0, dash), low, high, first) &&
                                      parseInteger(item.substr(dash + 1), low, high, last);
            if (!ok) {
                badItem(what, text, item, range(low, high));
                return;
            }
            if (dash == std::string::npos) {
                // A single number becomes a range of one, so that the loop below serves both
                // forms.
                last = first;
            } else if (first > last) {
                badItem(what, text, item, " (a range goes from low to high)");
                return;
            }
            for (long long n = first; n <= last; ++n) {
                // Looks at everything gathered so far, so overlaps between items are caught too:
                // "1-3,2" fails with "2 named twice".
                if (std::find(parsed.begin(), parsed.end(), n) != parsed.end()) {
                    fail("bad value for " + what + ": '" + text + "' (" + std::to_string(n) + " named twice)");
                    return;
                }
                parsed.push_back(static_cast<int>(n));
            }
        }
        values = parsed;
    }

    // The counterpart of numberList for scan's parities, with the same rules: an empty or unknown
    // item or a repeated one refuses the whole list, and parities is replaced only when every item
    // was good.
    void parityList(const std::string& text, std::vector<Parity>& parities)
    {
        std::vector<Parity> parsed;
        for (const std::string& item : listItems(text)) {
            Parity parity = Parity::none;
            if (!parseParity(item, parity)) {
                badItem("--parity", text, item, " (none, even or odd)");
                return;
            }
            if (std::find(parsed.begin(), parsed.end(), parity) != parsed.end()) {
                fail("bad value for --parity: '" + text + "' (" + parityName(parity) + " named twice)");
                return;
            }
            parsed.push_back(parity);
        }
        parities = parsed;
    }

    // Names the item at fault, and the list it is in when it is not the whole value.
    void badItem(const std::string& what, const std::string& text, const std::string& item, const std::string& why)
    {
        // For the list "1,x" this gives "'x' in '1,x'"; for a value of just "x" the second part is
        // left out, as it would repeat the first.
        fail("bad value for " + what + ": '" + item + "'" + (item == text ? "" : " in '" + text + "'") + why);
    }

    void seconds(const std::string& what, const std::string& text, double low, double& value)
    {
        double parsed = 0.0;
        // parseSeconds is given the upper limit, and the lower one is checked here; the order
        // matters, since parsed is of use only after it has succeeded.
        if (!parseSeconds(text, kMaxSeconds, parsed) || parsed < low) {
            fail("bad value for " + what + ": '" + text + "'" + range(low, kMaxSeconds));
            return;
        }
        value = parsed;
    }

    // The first word that is not an option names the command, and the later ones are gathered for
    // checkArguments. They cannot be counted or parsed yet, because options may still follow.
    void positional(const std::string& arg) override
    {
        if (invocation_.command == Command::none) {
            const CommandInfo* info = findCommand(arg);
            if (info == nullptr) {
                fail("unknown command '" + arg + "'");
                unknownCommand_ = true;
                return;
            }
            invocation_.command = info->command;
            return;
        }
        // Reached with the flag set when an unknown word was followed by a real command, as in
        // "foo move 5": 5 is dropped, and "unknown command 'foo'" remains the problem.
        if (unknownCommand_) {
            return;
        }
        arguments_.push_back(arg);
    }

    void fail(const std::string& problem)
    {
        // Keeps the first problem and ignores the later ones, which are often consequences of it.
        // It does not stop anything, so a caller that cannot go on has to return by itself. An
        // empty problem is how finish tells a good line.
        if (result_.problem.empty()) {
            result_.problem = problem;
        }
    }

    // Checks the command's positional arguments once all options are known.
    void finish()
    {
        const Command command = invocation_.command;
        // Help comes before everything else, --version and recorded problems included, so a user
        // with a mistake on the line still gets the text asked for. It is the help of the command
        // if one was named, otherwise the general one.
        if (help_) {
            result_.outcome = Outcome::help;
            result_.text = command == Command::none ? generalHelp() : commandHelp(command);
            return;
        }
        if (version_) {
            result_.outcome = Outcome::version;
            return;
        }
        // Judged here because the same text means different things: "none,even" is a list for scan
        // and a bad value for read. For scan the parity of the connection is left alone.
        if (parityGiven_) {
            if (command == Command::scan) {
                parityList(parityText_, invocation_.scan.parities);
            } else if (!parseParity(parityText_, invocation_.connection.parity)) {
                fail("bad value for --parity: '" + parityText_ + "' (none, even or odd)");
            }
        }
        // The checks of a command run only on a line without problems so far, and so does the
        // complaint about a missing command, which would otherwise add nothing to an unknown one.
        if (result_.problem.empty()) {
            if (command == Command::none) {
                fail("no command given");
            } else {
                checkArguments(command);
            }
        }
        if (!result_.problem.empty()) {
            result_.outcome = Outcome::bad;
            // For Command::none this is the row of move, which is why both strings below test for
            // none before they use it.
            const CommandInfo& info = infoFor(command);
            // Two lines to print after the problem: the usage line, and a hint such as "run
            // 'zentravo read --help' for more", or "run 'zentravo --help' for more" when no
            // command is known.
            result_.text = {command == Command::none ? "usage: zentravo [global options] COMMAND [arguments]"
                                                     : info.help.front(),
                            std::string("run 'zentravo ") + (command == Command::none ? "" : info.name) +
                                (command == Command::none ? "" : " ") + "--help' for more"};
            return;
        }
        result_.outcome = Outcome::run;
    }

    // Must hold before arguments_ is indexed; on false the problem is already recorded. The word
    // named as unexpected is the first one too many: for "set speed 50 60" with a limit of 2 it is
    // arguments_[2], the 60.
    bool expectCount(std::size_t low, std::size_t high)
    {
        if (arguments_.size() < low) {
            fail("missing argument");
            return false;
        }
        if (arguments_.size() > high) {
            fail("unexpected argument '" + arguments_[high] + "'");
            return false;
        }
        return true;
    }

    // Runs once all options are known. The tests within a command follow one another without
    // returning, and since fail keeps the first problem, their order decides which one the user
    // sees when several apply.
    void checkArguments(Command command)
    {
        switch (command) {
        case Command::move:
            if (expectCount(1, 1)) {
                long long position = 0;
                if (parseInteger(arguments_[0], kInt32Min, kInt32Max, position)) {
                    invocation_.move.position = static_cast<std::int32_t>(position);
                } else {
                    fail("bad position '" + arguments_[0] + "'" + range(kInt32Min, kInt32Max));
                }
            }
            if (invocation_.move.wait && !invocation_.move.trigger) {
                fail("--wait needs a motion to wait for; drop --no-trigger");
            }
            if (waitTimeoutGiven_ && !invocation_.move.wait) {
                fail("--wait-timeout is only for --wait");
            }
            if (invocation_.move.together && !invocation_.move.trigger) {
                fail("--together starts the motions; drop --no-trigger");
            }
            // Counts the list after ranges are expanded, wherever it came from, so
            // ZENTRAVO_SLAVE=1-3 asks for --together just as --slave 1-3 does.
            if (invocation_.connection.slaves.size() > 1 && !invocation_.move.together) {
                fail("move on several slaves needs --together: each block is loaded, then one broadcast starts "
                     "them all");
            }
            if (invocation_.json && !invocation_.move.wait) {
                fail("--json is for move --wait: a move without it prints nothing to read");
            }
            break;
        case Command::read:
            // The result can be ignored here: a wrong count has been recorded as a problem, and no
            // argument is read afterwards.
            expectCount(0, 0);
            break;
        case Command::monitor:
            expectCount(0, 0);
            if (invocation_.json && invocation_.monitor.csv) {
                fail("--json and --csv are two formats; take one");
            }
            break;
        case Command::trigger:
            expectCount(0, 0);
            oneSlave(command);
            noJson(command);
            break;
        case Command::set:
            // Field and value are judged first, so a bad value is reported ahead of a list of
            // several slaves.
            checkSet();
            oneSlave(command);
            noJson(command);
            break;
        case Command::readRegister:
            checkReadRegister();
            oneSlave(command);
            break;
        case Command::writeRegister:
            checkWriteRegister();
            oneSlave(command);
            noJson(command);
            break;
        case Command::scan:
            checkScan();
            break;
        // finish has already reported a missing command, so there is nothing to check.
        case Command::none:
            break;
        }
    }

    // The commands that print nothing have nothing to print as JSON.
    void noJson(Command command)
    {
        if (invocation_.json) {
            fail(std::string("--json is for read, read-register, move --wait, monitor and scan, not ") +
                 infoFor(command).name);
        }
    }

    // For the commands that address a single controller. A list read by numberList has at least
    // one entry, so more than one is the case to refuse; --slave 3-5 is counted as 3.
    void oneSlave(Command command)
    {
        const std::size_t named = invocation_.connection.slaves.size();
        if (named > 1) {
            fail(std::string(infoFor(command).name) + " is for one controller, and --slave names " +
                 std::to_string(named) + "; read, monitor and move --together take several");
        }
    }

    void checkScan()
    {
        expectCount(0, 0);
        // The flags tell whether the option was on the line, which the values cannot: "--slave 1"
        // is refused here although it equals the default, and a value from the environment is not.
        if (slaveGiven_) {
            fail("scan tries the addresses of --slaves, not --slave");
        }
        if (baudGiven_) {
            fail("scan tries the speeds of --bauds, not --baud");
        }
        // Over the network there is no speed or parity to vary, so a list of them is refused
        // instead of being ignored.
        if (zentravo::isNetworkPortName(invocation_.connection.port) && (baudsGiven_ || parityGiven_)) {
            fail("--bauds and --parity are for a serial line, not " + invocation_.connection.port);
        }
        // Most addresses are silent, and each costs its timeout: a short one.
        if (!timeoutGiven_) {
            invocation_.connection.timeoutSeconds = kScanTimeoutSeconds;
        }
    }

    void checkSet()
    {
        if (!expectCount(2, 2)) {
            return;
        }
        SetArgs& s = invocation_.set;
        const std::string& field = arguments_[0];
        const std::string& value = arguments_[1];
        // The range of param-a and param-b, whose branch leaves it as it is; the other fields
        // replace both bounds.
        long long low = 0;
        long long high = 65535;
        if (field == "position") {
            s.field = Field::position;
            low = kInt32Min;
            high = kInt32Max;
        } else if (field == "speed" || field == "force") {
            s.field = field == "speed" ? Field::speed : Field::force;
            low = zentravo::kPercentRange.low;
            high = zentravo::kPercentRange.high;
        } else if (field == "param-a" || field == "param-b") {
            s.field = field == "param-a" ? Field::paramA : Field::paramB;
        } else {
            fail("unknown field '" + field + "' (position, speed, force, param-a or param-b)");
            return;
        }
        // The field takes the place of the option name in the message: "bad value for speed: '101'
        // (0 to 100)". A refused value leaves s.value at its default.
        integer(field, value, low, high, s.value);
    }

    // Shared by read-register and write-register. On success the address is stored as the first
    // register, so both can rely on it in their check against the end of the address space.
    bool parseRegister(const std::string& text)
    {
        long long reg = 0;
        if (!parseInteger(text, 0, 0xFFFF, reg)) {
            fail("bad register '" + text + "' (0-65535 or 0x0000-0xFFFF)");
            return false;
        }
        invocation_.registers.first = static_cast<std::uint16_t>(reg);
        return true;
    }

    void checkReadRegister()
    {
        // The order of the two conditions matters: arguments_[0] exists only after the count has
        // been confirmed.
        if (!expectCount(1, 2) || !parseRegister(arguments_[0])) {
            return;
        }
        RegisterArgs& r = invocation_.registers;
        // Starts from the default, which remains when no COUNT was given.
        long long count = r.count;
        if (arguments_.size() == 2 && !parseInteger(arguments_[1], 1, kMaxReadCount, count)) {
            fail("bad count '" + arguments_[1] + "' (1-125)");
            return;
        }
        r.count = static_cast<int>(count);
        // The block may end exactly at the last address: 0xFFFF with a count of 1 gives 0x10000
        // and passes, with 2 it gives 0x10001 and is refused. The sum is made in int, so it cannot
        // wrap at 16 bits and hide the overrun.
        if (r.first + r.count > 0x10000) {
            fail("registers beyond 0xFFFF");
        }
    }

    void checkWriteRegister()
    {
        // The register and at least one value, and at most 123 values, so 124 words in all.
        if (!expectCount(2, kMaxWriteCount + 1) || !parseRegister(arguments_[0])) {
            return;
        }
        RegisterArgs& r = invocation_.registers;
        // Begins at 1 because the word at 0 is the register address. The values are sent in the
        // order they were typed, to consecutive registers.
        for (std::size_t i = 1; i < arguments_.size(); ++i) {
            std::uint16_t value = 0;
            if (!toRegisterValue(arguments_[i], value)) {
                fail("bad register value '" + arguments_[i] + "' (0-65535 or -32768..-1)");
                return;
            }
            r.values.push_back(value);
        }
        // Same rule as for reading: 0xFFFE with two values ends at 0xFFFF and passes, with three
        // it is refused.
        if (r.first + r.values.size() > 0x10000) {
            fail("registers beyond 0xFFFF");
        }
    }

    Parsed& result_;
    // Refers to the invocation inside result_, so what is written here is already in the result
    // that parse returns.
    Invocation& invocation_;
    // The words after the command, in order, without options and their values; the command word
    // itself is not among them.
    std::vector<std::string> arguments_;
    bool help_ = false;
    bool version_ = false;
    bool unknownCommand_ = false;
    // This flag and the ones below record that an option was present, whatever its value, for the
    // checks in finish that ask about presence; a comparison with the default could not tell
    // "--timeout 1.0" from no --timeout.
    bool waitTimeoutGiven_ = false;
    bool slaveGiven_ = false;
    bool baudGiven_ = false;
    bool baudsGiven_ = false;
    bool timeoutGiven_ = false;
    bool parityGiven_ = false;
    // The raw text of the last --parity, kept until the command is known; it has a meaning only
    // while parityGiven_ is set.
    std::string parityText_;
};

}  // namespace

// Carries over the four settings of the serial line; the rest of Connection, such as the port,
// slaves, timeout and retries, is not part of it and has to be passed on separately.
LineSettings lineSettings(const Connection& connection)
{
    LineSettings line;
    line.baudRate = connection.baud;
    line.parity = connection.parity;
    line.stopBits = connection.stopBits;
    line.frameSilence = connection.frameSilence;
    return line;
}

std::vector<int> allSlaveAddresses()
{
    return ScanPlan::allSlaves();
}

// Tells a variable that is not set (no value) from one that is set but empty (an empty string).
// The text is copied at once, because the memory getenv points to belongs to the environment and a
// later change to it may overwrite that.
std::optional<std::string> processEnvironment(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// The environment comes in as a function, so a caller can supply its own variables instead of
// those of the process. The Parser is a temporary that writes into result by reference and is gone
// before result is returned.
Parsed parse(int argc, const char* const* argv, const Environment& environment)
{
    Parsed result;
    Parser(result).run(argc, argv, environment);
    return result;
}

}  // namespace zentravo::cli
