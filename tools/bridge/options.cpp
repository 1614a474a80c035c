/*
 * Turns the command line and an optional file of key = value lines into one checked set of
 * options, or into the text of the first problem found. Both sources become the same Setting
 * records, so one Builder can apply either. The command line is applied twice: once alone, to
 * check it and to learn the file's name, and again after the file's settings, so that it wins. A
 * value is checked as it is applied, while rules that span several settings wait until both
 * sources are in.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "broker_options.h"
#include "command_line.h"
#include "zentravo/slave_address.h"
#include "zentravo/transports.h"

namespace zentravo::bridge {

namespace {

// Fits an int, which the cast of the parsed speed in controller() relies on.
constexpr long long kMaxBaud = 100000000;
constexpr double kMinRate = 0.01;
constexpr double kMaxRate = 1000.0;
constexpr double kMaxTimeout = 86400.0;

std::vector<std::string> buildHelp()
{
    // The literal lines below start their descriptions at this column too, so change both
    // together.
    constexpr std::size_t kColumn = 24;
    std::vector<std::string> help = {
        "usage: zentravo-bridge --controller NAME=PORT[@BAUD]:SLAVE... [options]",
        "       zentravo-bridge --config FILE [options]",
        "Publishes each controller's status on an MQTT broker and, with --allow-commands, moves it on",
        "the commands it receives. Topics: PREFIX/NAME/status, /online, /command, /result.",
        "  --controller NAME=PORT[@BAUD]:SLAVE",
        "                        a controller (repeatable): PORT a serial port (/dev/ttyUSB0), tcp://HOST:PORT",
        "                        or mbtcp://HOST:PORT; BAUD default 115200; SLAVE 1-247. Controllers",
        "                        with the same PORT share its line",
        "  --group NAME=C1,C2... controllers of one line that a command with \"together\" starts at once",
        "  --config FILE         settings from FILE: 'key = value' lines with these options' names",
    };
    for (const mqtt::OptionHelp& option : mqtt::brokerHelp()) {
        help.push_back(mqtt::helpLine(option, kColumn));
    }
    help.insert(help.end(), {
        "  --rate HZ             status messages per second and controller, 0.01-1000 (default 1)",
        "  --timeout S           timeout base of each transaction in seconds (default 1.0)",
        "  --allow-commands      take commands (off by default: status only)",
    });
    help.push_back(mqtt::helpLine(mqtt::topicPrefixHelp(), kColumn));
    help.insert(help.end(), {
        "  --id ID               starts the MQTT client ids, ID-NAME (default: the host's name)",
        "  --help                this text",
        "  --version             the bridge's version",
    });
    return help;
}

// The keys that take a value, and the flags; --controller and --group add, the others set.
const std::set<std::string> kValueKeys = {"controller", "group",    "config", "broker",  "ca-file", "username",
                                          "password-file", "rate", "timeout", "topic-prefix", "id"};
// A key in neither set is refused as unknown before a Builder sees it. A new key needs its own
// branch in applyOne as well, which returns true for a key it has no branch for.
const std::set<std::string> kFlagKeys = {"allow-commands"};
// These add up across the sources too: a controller on the command line joins those of the file
// and replaces none.
const std::set<std::string> kRepeatableKeys = {"controller", "group"};

// Searches from both ends; base() turns the reverse iterator into the position just past the last
// character kept. Text of spaces alone leaves first at the end and last at the beginning, hence
// the comparison. The lambda takes an unsigned char because isspace is undefined for negative
// values, which bytes above 127 can be as plain char.
std::string trim(const std::string& text)
{
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    const auto first = std::find_if(text.begin(), text.end(), notSpace);
    const auto last = std::find_if(text.rbegin(), text.rend(), notSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

// A # at the start of a line or after a space or a tab starts a comment; one within a word (a
// path's a#b) does not.
std::string withoutComment(const std::string& line)
{
    // "rate = 2 # fast" gives "rate = 2 " with its last space, which the caller trims.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

// Keeps empty items so that group() can refuse them: "a,,b" gives three items. getline yields
// nothing after a final comma, so "a," gets its empty second item from the test below the loop.
// Empty text gives no items.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        items.push_back(item);
    }
    if (!text.empty() && text.back() == ',') {
        items.emplace_back();
    }
    return items;
}

// Collects settings into Options. Call apply once for each source, the weakest first, then check
// once. After any of them returns false, problem() says why and the options may be only partly
// filled in.
class Builder {
public:
    // Sets of one source: a scalar given twice there is refused; a later source (the command
    // line, after the file) overrides.
    bool apply(const std::vector<Setting>& settings)
    {
        // Local to the call, so a key repeated in a later source is an override and not a
        // duplicate.
        std::set<std::string> seen;
        for (const Setting& setting : settings) {
            if (kRepeatableKeys.count(setting.key) == 0 && !seen.insert(setting.key).second) {
                return fail(setting.where, setting.key + " given twice");
            }
            if (!applyOne(setting)) {
                return false;
            }
        }
        return true;
    }

    // Checks what no single setting can show: names, shared ports and group members. It needs all
    // sources applied, since a group in the file may name a controller from the command line.
    bool check()
    {
        if (options_.controllers.empty()) {
            problem_ = "no controller: name one with --controller NAME=PORT[@BAUD]:SLAVE or in --config FILE";
            return false;
        }
        // The pointers lead into options_.controllers, which must not grow while this map is in
        // use.
        std::map<std::string, const ControllerEntry*> byName;
        std::map<std::string, int> baudOfPort;
        std::set<std::pair<std::string, int>> addresses;
        for (const ControllerEntry& c : options_.controllers) {
            if (!byName.emplace(c.name, &c).second) {
                problem_ = "controller '" + c.name + "' named twice";
                return false;
            }
            // emplace keeps the first speed seen for a port, so the first controller there is
            // compared with itself and later ones with it. With a=/dev/ttyUSB0@9600:1 and
            // b=/dev/ttyUSB0:2, b has the default 115200 and is refused against 9600.
            const auto baud = baudOfPort.emplace(c.port, c.baud);
            if (baud.first->second != c.baud) {
                problem_ = "controllers on " + c.port + " at two speeds (" + std::to_string(baud.first->second) +
                           " and " + std::to_string(c.baud) + " bit/s): one line has one speed";
                return false;
            }
            // The pair is the key, so the same slave number may appear on different ports.
            if (!addresses.emplace(c.port, c.slave).second) {
                problem_ = "two controllers at slave " + std::to_string(c.slave) + " on " + c.port;
                return false;
            }
        }
        // Kept apart from the controllers' names, so a group may have the same name as a
        // controller.
        std::set<std::string> groupNames;
        for (const GroupEntry& g : options_.groups) {
            if (!groupNames.insert(g.name).second) {
                problem_ = "group '" + g.name + "' named twice";
                return false;
            }
            std::set<std::string> members;
            for (const std::string& member : g.members) {
                const auto found = byName.find(member);
                if (found == byName.end()) {
                    problem_ = "group '" + g.name + "': no controller '" + member + "'";
                    return false;
                }
                if (!members.insert(member).second) {
                    problem_ = "group '" + g.name + "': '" + member + "' named twice";
                    return false;
                }
                // front() exists because group() refuses lists of fewer than two, and at() finds
                // it because the loop's first pass has already looked that member up.
                if (found->second->port != byName.at(g.members.front())->port) {
                    problem_ = "group '" + g.name + "': '" + member +
                               "' is on another line; one broadcast starts the controllers of one line";
                    return false;
                }
            }
        }
        // Depends on two settings that may come in either order or from different sources, so it
        // cannot be judged in applyOne.
        if (const auto problem = mqtt::checkCaFile(options_.caFile, options_.broker)) {
            problem_ = *problem;
            return false;
        }
        return true;
    }

    Options& options() { return options_; }
    const std::string& problem() const { return problem_; }
    const std::string& configFile() const { return configFile_; }

private:
    // controller and group append to their lists; the other keys overwrite, and that is what lets
    // a later source win.
    bool applyOne(const Setting& s)
    {
        const std::string& v = s.value;
        if (s.key == "controller") {
            return controller(s);
        }
        if (s.key == "group") {
            return group(s);
        }
        if (s.key == "config") {
            // Only remembered here; parse opens the file.
            configFile_ = v;
        } else if (s.key == "broker") {
            return broker(s);
        } else if (s.key == "ca-file") {
            options_.caFile = v;
        } else if (s.key == "username") {
            options_.username = v;
        } else if (s.key == "password-file") {
            options_.passwordFile = v;
        } else if (s.key == "rate") {
            // The lower bound has its own test because parseSeconds is given only an upper one.
            // The || reads rateHz only once the parse has succeeded.
            if (!app::parseSeconds(v, kMaxRate, options_.rateHz) || options_.rateHz < kMinRate) {
                return fail(s.where, "bad value for rate: '" + v + "' (0.01 to 1000 per second)");
            }
        } else if (s.key == "timeout") {
            if (!app::parseSeconds(v, kMaxTimeout, options_.timeoutSeconds)) {
                return fail(s.where, "bad value for timeout: '" + v + "' (0 to 86400 s)");
            }
        } else if (s.key == "topic-prefix") {
            if (const auto problem = mqtt::checkTopicPrefix(v)) {
                return fail(s.where, *problem);
            }
            options_.topicPrefix = v;
        } else if (s.key == "id") {
            if (const auto problem = mqtt::checkId(v)) {
                return fail(s.where, *problem);
            }
            options_.id = v;
        } else if (s.key == "allow-commands") {
            // A bare key means true. The command line gives only that form, so it can turn on what
            // the file sets to false but not the reverse. In the file, "allow-commands =" counts
            // as having a value, an empty one, and is refused.
            if (s.hasValue && v != "true" && v != "false") {
                return fail(s.where, "allow-commands is true or false, not '" + v + "'");
            }
            options_.allowCommands = !s.hasValue || v == "true";
        }
        return true;
    }

    // NAME=PORT[@BAUD]:SLAVE; PORT may hold colons (tcp://HOST:PORT), so SLAVE is after the last.
    bool controller(const Setting& s)
    {
        const std::string usage = " (NAME=PORT[@BAUD]:SLAVE, e.g. left=/dev/ttyUSB0@115200:1)";
        // The first = ends the name, so a port may contain another. In left=/dev/ttyUSB0@115200:1
        // the = is at 4 and the last colon at 24, which leaves /dev/ttyUSB0@115200 between them as
        // the port and its speed.
        const std::size_t equals = s.value.find('=');
        const std::size_t colon = s.value.rfind(':');
        if (equals == std::string::npos || colon == std::string::npos || colon < equals) {
            return fail(s.where, "bad controller '" + s.value + "'" + usage);
        }
        ControllerEntry c;
        c.name = s.value.substr(0, equals);
        if (!mqtt::validName(c.name)) {
            return fail(s.where, "bad controller name '" + c.name + "' (letters, digits, _ - . up to 64)");
        }
        std::string port = s.value.substr(equals + 1, colon - equals - 1);
        // Whatever follows the last @ is read as the speed, so it must be a number.
        const std::size_t at = port.rfind('@');
        if (at != std::string::npos) {
            long long baud = 0;
            if (!app::parseInteger(port.substr(at + 1), 1, kMaxBaud, baud)) {
                return fail(s.where, "bad speed in controller '" + s.value + "' (1 to 100000000 bit/s)");
            }
            c.baud = static_cast<int>(baud);
            port.erase(at);
            // Asked once the speed is cut off, so that only the port's name is judged. Network
            // controllers thus keep the default speed, and check() never finds two speeds on their
            // port.
            if (zentravo::isNetworkPortName(port)) {
                return fail(s.where, "bad controller '" + s.value + "': a speed is for a serial port, not " + port);
            }
            // A number within the range can still be a speed that settableSpeed turns down, which
            // gets its own explanation.
            if (!app::settableSpeed(baud)) {
                return fail(s.where, "bad speed in controller '" + s.value + "'" + app::settableSpeedsNote());
            }
        }
        // Comes after the speed is removed, so it covers "a=:1" and also a port that was nothing
        // but @ and a speed.
        if (port.empty()) {
            return fail(s.where, "bad controller '" + s.value + "': no port" + usage);
        }
        c.port = port;
        long long slave = 0;
        // Parsed within the limits of int so that the cast loses nothing: 4294967297 cut to 32
        // bits would pass as slave 1. The narrower address range is left to isSlaveAddress, and
        // both failures share one message.
        if (!app::parseInteger(s.value.substr(colon + 1), INT_MIN, INT_MAX, slave) ||
            !isSlaveAddress(static_cast<int>(slave))) {
            return fail(s.where, "bad slave in controller '" + s.value + "' (" + std::to_string(kFirstSlave) +
                                     " to " + std::to_string(kLastSlave) + ")");
        }
        c.slave = static_cast<int>(slave);
        // Added only after every part has passed, so a refused setting leaves no half-filled
        // entry.
        options_.controllers.push_back(c);
        return true;
    }

    // Checks only the form of the list. Whether the members exist and share a line is left to
    // check(), as their controllers may be applied later.
    bool group(const Setting& s)
    {
        const std::size_t equals = s.value.find('=');
        GroupEntry g;
        // Without an = this takes the whole text as the name, and the next test refuses it.
        g.name = s.value.substr(0, equals);
        if (equals == std::string::npos || !mqtt::validName(g.name)) {
            return fail(s.where, "bad group '" + s.value + "' (NAME=C1,C2,...)");
        }
        g.members = splitList(s.value.substr(equals + 1));
        if (g.members.size() < 2 ||
            std::any_of(g.members.begin(), g.members.end(), [](const std::string& m) { return m.empty(); })) {
            return fail(s.where, "bad group '" + s.value + "' (two or more controllers, NAME=C1,C2,...)");
        }
        options_.groups.push_back(g);
        return true;
    }

    bool broker(const Setting& s)
    {
        if (const auto problem = mqtt::readBroker(s.value, options_.broker)) {
            return fail(s.where, *problem);
        }
        return true;
    }

    bool fail(const std::string& where, const std::string& problem)
    {
        // Command-line problems already name their option, so only the file's get a place in
        // front, such as "bridge.conf:3: ".
        problem_ = where.rfind("--", 0) == 0 ? problem : where + ": " + problem;
        return false;
    }

    Options options_;
    std::string problem_;
    std::string configFile_;
};

}  // namespace

// Checks keys and the presence of values, but not the values themselves, which are left to
// Builder. Settings are appended in the order of their lines; on failure, those read before the
// bad line stay in the vector.
bool parseConfigText(const std::string& text, const std::string& source, std::vector<Setting>& settings,
                     std::string& problem)
{
    // An editor may start the file with the byte-order mark of UTF-8, which is no key's first byte.
    const std::string bom = "\xEF\xBB\xBF";
    std::istringstream stream(text.compare(0, bom.size(), bom) == 0 ? text.substr(bom.size()) : text);
    std::string line;
    for (int number = 1; std::getline(stream, line); ++number) {
        const std::string where = source + ":" + std::to_string(number);
        // The inner trim also drops the carriage return of a Windows line end, and the outer one
        // the space left before a comment: "  rate = 2 # fast" becomes "rate = 2".
        const std::string content = trim(withoutComment(trim(line)));
        if (content.empty()) {
            continue;
        }
        Setting s;
        s.where = where;
        // Splits at the first = only, so "controller = left=/dev/ttyUSB0:1" keeps
        // left=/dev/ttyUSB0:1 whole as its value.
        const std::size_t equals = content.find('=');
        s.key = trim(content.substr(0, equals));
        if (equals != std::string::npos) {
            s.value = trim(content.substr(equals + 1));
            s.hasValue = true;
        }
        if (s.key == "password") {
            problem = where + ": no password in the configuration file: put it in a file of its own "
                              "(password-file) that only the bridge's user may read";
            return false;
        }
        // config is among the value keys, so without this test the line would be accepted and its
        // file never read.
        if (s.key == "config") {
            problem = where + ": a configuration file cannot name another";
            return false;
        }
        if (kValueKeys.count(s.key) != 0) {
            if (!s.hasValue || s.value.empty()) {
                problem = where + ": " + s.key + " needs a value (" + s.key + " = VALUE)";
                return false;
            }
        } else if (kFlagKeys.count(s.key) == 0) {
            problem = where + ": unknown key '" + s.key + "'";
            return false;
        }
        settings.push_back(s);
    }
    return true;
}

namespace {

// The command line's words, through the walk the demo and the tool use.
class Words : public app::ArgumentHandler {
public:
    // Gives 1 for a key with a value, 0 for a flag and -1 for an unknown name. --password counts
    // as known so that it gets its own refusal. Other names need at least two characters, because
    // substr throws on a shorter one.
    int valueCount(const std::string& name) const override
    {
        if (name == "--help" || name == "-h" || name == "--version" || name == "--password") {
            return 0;
        }
        const std::string key = name.substr(2);
        if (kValueKeys.count(key) != 0) {
            return 1;
        }
        return kFlagKeys.count(key) != 0 ? 0 : -1;
    }

    void option(const std::string& name, const std::string& value) override
    {
        if (name == "--help" || name == "-h") {
            help = true;
        } else if (name == "--version") {
            version = true;
        } else if (name == "--password") {
            refusePassword();
        } else {
            const std::string key = name.substr(2);
            // The option's name serves as the place of the setting; its leading dashes are what
            // Builder's fail() looks for.
            settings.push_back({key, value, kValueKeys.count(key) != 0, name});
        }
    }

    void positional(const std::string& word) override { fail("unexpected argument '" + word + "'"); }

    // However --password was misused, the answer is the same advice.
    void refuse(app::WordProblem why, const std::string& name) override
    {
        if (name == "--password") {
            refusePassword();
            return;
        }
        fail(app::describe(why, name));
    }

    std::vector<Setting> settings;
    std::string problem;
    bool help = false;
    bool version = false;

private:
    void refusePassword()
    {
        fail(mqtt::passwordRefused());
    }

    // Keeps the first problem; later ones in the same walk are dropped.
    void fail(const std::string& text)
    {
        if (problem.empty()) {
            problem = text;
        }
    }
};

}  // namespace

Parsed parse(int argc, const char* const* argv)
{
    // Starts as Outcome::bad, so the early returns below need to set only the problem.
    Parsed parsed;
    Words words;
    app::walkArguments(argc, argv, words);
    // Help comes before version, and both before any problem, so a mistake elsewhere on the line
    // does not hide them.
    if (words.help) {
        parsed.outcome = Outcome::help;
        return parsed;
    }
    if (words.version) {
        parsed.outcome = Outcome::version;
        return parsed;
    }
    if (!words.problem.empty()) {
        parsed.problem = words.problem;
        return parsed;
    }
    const std::vector<Setting>& commandLine = words.settings;

    // Finds the file's name and reports command-line mistakes before any file is opened. check()
    // is not called here because the controllers may all be in the file.
    Builder first;
    if (!first.apply(commandLine)) {
        parsed.problem = first.problem();
        return parsed;
    }
    std::vector<Setting> all;
    if (!first.configFile().empty()) {
        std::ifstream file(first.configFile(), std::ios::binary);
        if (!file.is_open()) {
            parsed.problem = "cannot read the configuration file " + first.configFile();
            return parsed;
        }
        std::stringstream text;
        text << file.rdbuf();
        if (!parseConfigText(text.str(), first.configFile(), all, parsed.problem)) {
            return parsed;
        }
    }
    // A fresh Builder is needed because controllers append: applying the command line to the first
    // one again would add each of its controllers twice, and check() would refuse them. With rate
    // = 2 in the file and --rate 5, the result is 5.
    Builder builder;
    if (!builder.apply(all) || !builder.apply(commandLine) || !builder.check()) {
        parsed.problem = builder.problem();
        return parsed;
    }
    parsed.options = builder.options();
    parsed.outcome = Outcome::run;
    return parsed;
}

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<std::string>& helpText()
{
    static const std::vector<std::string> help = buildHelp();
    return help;
}

}  // namespace zentravo::bridge
