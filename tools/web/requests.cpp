/*
 * Turns the JSON body of a browser's request into a checked request struct, or into a sentence
 * saying why it is refused. Each reader parses the body with object(), which also refuses unknown
 * fields, then takes the fields one by one through the helpers. A helper returns nullopt when all
 * is well and the problem's text otherwise, so its output argument counts only after nullopt. The
 * first problem ends the reading. Nothing is kept between calls, and what depends on the running
 * console, such as the slaves on the line, is passed in.
 */
#include "requests.h"

#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "broker_options.h"
#include "command_line.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/motion.h"
#include "zentravo/scan.h"
#include "zentravo/slave_address.h"

namespace zentravo::web {

namespace {

using json = nlohmann::json;

constexpr Range kSlaveRange{kFirstSlave, kLastSlave};
// Used for register numbers and for the values written to them, both 16 bits wide.
constexpr Range kRegisterRange{0, std::numeric_limits<std::uint16_t>::max()};
constexpr Range kReadCountRange{1, rtu::kMaxReadCount};
constexpr Range kBaudRange{1, app::kMaxBaud};

// The value as JSON text for a message. The replace handler puts a substitute character for bytes
// that are not UTF-8, where dump would otherwise throw.
std::string shown(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The body as an object with only `allowed` fields, or why not.
std::optional<std::string> object(const std::string& body, std::initializer_list<const char*> allowed, json& parsed)
{
    // Tested before parsing, so an oversized body costs no parse.
    if (body.size() > kMaxRequestBytes) {
        return "request too large (at most " + std::to_string(kMaxRequestBytes) + " bytes)";
    }
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // test catches.
    parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        return std::string("not JSON");
    }
    if (!parsed.is_object()) {
        return std::string("not a JSON object");
    }
    // Without this a misspelt optional field would go unnoticed: "sped": 10 would leave speed at
    // its fallback and the motion would run at another speed than the one asked for.
    for (const auto& item : parsed.items()) {
        bool known = false;
        for (const char* name : allowed) {
            known = known || item.key() == name;
        }
        if (!known) {
            return "unknown field '" + item.key() + "'";
        }
    }
    return std::nullopt;
}

// Callers that put words of their own before the limits cut off the opening bracket with
// substr(1): "(an integer " and "0 to 100)" join into one bracket.
std::string rangeText(const Range& range)
{
    return "(" + std::to_string(range.low) + " to " + std::to_string(range.high) + ")";
}

// An integer field within `range`; `fallback` when left out, if there is one.
std::optional<std::string> integer(const json& body, const char* name, const Range& range, long long& value,
                                   std::optional<long long> fallback = std::nullopt)
{
    // Has to come first: body is const, and operator[] on a const object requires the key to
    // exist.
    if (!body.contains(name)) {
        if (!fallback) {
            return std::string("missing field '") + name + "'";
        }
        value = *fallback;
        return std::nullopt;
    }
    const json& field = body[name];
    // 5.0 and "5" are refused, as JSON's floating-point numbers and strings are not integers here.
    // A null is refused too; it does not count as left out.
    if (!field.is_number_integer()) {
        return std::string("bad value for ") + name + ": " + shown(field) + " (an integer " +
               rangeText(range).substr(1);
    }
    // A positive number is read unsigned, which may exceed any long long.
    const bool beyond = field.is_number_unsigned() &&
                        field.get<unsigned long long>() > static_cast<unsigned long long>(range.high);
    // For 18446744073709551615 beyond is true and range.high only stands in, because a long long
    // cannot hold the number; the message still shows it as it was sent. range.high must not be
    // negative, or its cast to unsigned would make a huge limit.
    const long long number = beyond ? range.high : field.get<long long>();
    if (beyond || !range.contains(number)) {
        return std::string("bad value for ") + name + ": " + shown(field) + " " + rangeText(range);
    }
    value = number;
    return std::nullopt;
}

// Reads one address and requires it to be among line, the addresses this console serves. slave is
// already set when the address is valid but not on the line.
std::optional<std::string> slaveOf(const json& field, const std::vector<int>& line, int& slave)
{
    // The order matters: the type is tested first, then a large unsigned number is caught, and
    // only what is left is read as a long long.
    if (!field.is_number_integer() || (field.is_number_unsigned() && field.get<unsigned long long>() > static_cast<unsigned long long>(kLastSlave)) ||
        !kSlaveRange.contains(field.get<long long>())) {
        return "bad slave: " + shown(field) + " (an address " + rangeText(kSlaveRange).substr(1);
    }
    slave = static_cast<int>(field.get<long long>());
    for (const int known : line) {
        if (known == slave) {
            return std::nullopt;
        }
    }
    return "slave " + std::to_string(slave) + " is not on this line";
}

// A list of integers in `range`, each once, or why not; `fallback` when left out.
std::optional<std::string> integers(const json& body, const char* name, const Range& range, const char* what,
                                    std::vector<int>& values, const std::vector<int>& fallback)
{
    // The fallback is taken as it is, without the checks on range and repeats.
    if (!body.contains(name)) {
        values = fallback;
        return std::nullopt;
    }
    const json& field = body[name];
    const std::string expected = std::string("bad value for ") + name + ": a list of one or more " + what + " " +
                                 rangeText(range);
    // An empty list is an error and does not mean the fallback; for that the field has to be left
    // out.
    if (!field.is_array() || field.empty()) {
        return expected;
    }
    // On a bad item the list stays filled up to that item, so callers return the problem and drop
    // the request.
    values.clear();
    for (const json& item : field) {
        if (!item.is_number_integer() || (item.is_number_unsigned() && item.get<unsigned long long>() >
                                                                            static_cast<unsigned long long>(range.high)) ||
            !range.contains(item.get<long long>())) {
            return std::string("bad value in ") + name + ": " + shown(item) + " " + rangeText(range);
        }
        const int value = static_cast<int>(item.get<long long>());
        for (const int known : values) {
            if (known == value) {
                return std::string("bad value in ") + name + ": " + std::to_string(value) + " named twice";
            }
        }
        values.push_back(value);
    }
    return std::nullopt;
}

}  // namespace

Read<ScanRequest> readScan(const std::string& body, bool network)
{
    json parsed;
    if (auto problem = object(body, {"slaves", "bauds", "parities"}, parsed)) {
        return *problem;
    }
    // Refused even when the values would be good, since a network port has no speed or parity to
    // set.
    if (network && (parsed.contains("bauds") || parsed.contains("parities"))) {
        return std::string("bauds and parities are for a serial line, not a network port");
    }
    // A plan as constructed supplies the default for each list the request leaves out.
    const ScanPlan plan;
    ScanRequest request;
    if (auto problem = integers(parsed, "slaves", kSlaveRange, "slave addresses", request.slaves, plan.slaves)) {
        return *problem;
    }
    if (auto problem = integers(parsed, "bauds", kBaudRange, "speeds", request.bauds, plan.bauds)) {
        return *problem;
    }
    if (!parsed.contains("parities")) {
        request.parities = plan.parities;
        return request;
    }
    const json& field = parsed["parities"];
    if (!field.is_array() || field.empty()) {
        return std::string("bad value for parities: a list of one or more of \"none\", \"even\", \"odd\"");
    }
    for (const json& item : field) {
        // An item that is not a string becomes an empty name, which the test below refuses, and
        // get is not called on a wrong type, where it would throw.
        const std::string name = item.is_string() ? item.get<std::string>() : "";
        // An unknown name falls through to Parity::none here, so the name has to be tested before
        // parity is used.
        const Parity parity = name == "even" ? Parity::even : name == "odd" ? Parity::odd : Parity::none;
        if (name != "none" && name != "even" && name != "odd") {
            return "bad value in parities: " + shown(item) + " (none, even or odd)";
        }
        for (const Parity known : request.parities) {
            if (known == parity) {
                return "bad value in parities: \"" + name + "\" named twice";
            }
        }
        request.parities.push_back(parity);
    }
    return request;
}

Read<MoveRequest> readMove(const std::string& body, const std::vector<int>& line)
{
    json parsed;
    if (auto problem = object(body, {"slaves", "position", "speed", "force", "a", "b"}, parsed)) {
        return *problem;
    }
    MoveRequest request;
    // There is no fallback to every slave on the line: a motion has to name what it moves.
    if (!parsed.contains("slaves") || !parsed["slaves"].is_array() || parsed["slaves"].empty()) {
        return std::string("bad value for slaves: a list of one or more slave addresses");
    }
    for (const json& item : parsed["slaves"]) {
        int slave = 0;
        if (auto problem = slaveOf(item, line, slave)) {
            return *problem;
        }
        // A slave named twice is refused rather than merged, so the list holds each address once,
        // in the order given.
        for (const int known : request.slaves) {
            if (known == slave) {
                return "slave " + std::to_string(slave) + " named twice";
            }
        }
        request.slaves.push_back(slave);
    }
    long long position = 0;
    long long speed = 0;
    long long force = 0;
    long long a = 0;
    long long b = 0;
    // The list is built in full before the loop, so all five fields are read and the first problem
    // in this order is returned. Only position has no fallback: a body with slaves [1] and
    // position 100 moves at the default speed, force, a and b.
    for (auto problem : {integer(parsed, "position", kPositionRange, position),
                         integer(parsed, "speed", kPercentRange, speed, kDefaultSpeed),
                         integer(parsed, "force", kPercentRange, force, kDefaultForce),
                         integer(parsed, "a", kParamRange, a, kDefaultParamA),
                         integer(parsed, "b", kParamRange, b, kDefaultParamB)}) {
        if (problem) {
            return *problem;
        }
    }
    // The casts keep the values because each was held to its range above; a range widened beyond
    // these types would break that.
    request.motion = MotionBlock{static_cast<std::int32_t>(position), static_cast<int>(speed),
                                 static_cast<int>(force), static_cast<int>(a), static_cast<int>(b)};
    return request;
}

// Here slaves holds names, not addresses, and known is the list of controllers to accept.
Read<BrokerMove> readBrokerMove(const std::string& body, const std::vector<std::string>& known)
{
    json parsed;
    if (auto problem = object(body, {"slaves", "position", "speed", "force", "a", "b", "together"}, parsed)) {
        return *problem;
    }
    // a and b are among the allowed fields above only so that they get this explanation instead of
    // "unknown field".
    for (const char* bridges : {"a", "b"}) {
        if (parsed.contains(bridges)) {
            return std::string(bridges) + " is not available in broker mode: the bridge's command carries position, "
                                          "speed and force, and the bridge sets A and B itself";
        }
    }
    BrokerMove request;
    if (!parsed.contains("slaves") || !parsed["slaves"].is_array() || parsed["slaves"].empty()) {
        return std::string("bad value for slaves: a list of one or more controllers' names");
    }
    for (const json& item : parsed["slaves"]) {
        if (!item.is_string()) {
            return "bad controller: " + shown(item) + " (a controller's name)";
        }
        const std::string name = item.get<std::string>();
        bool heard = false;
        for (const std::string& k : known) {
            // Names are compared exactly, including upper and lower case.
            heard = heard || k == name;
        }
        if (!heard) {
            return "no controller '" + name + "' on the broker";
        }
        for (const std::string& n : request.names) {
            if (n == name) {
                return "controller " + name + " named twice";
            }
        }
        request.names.push_back(name);
    }
    if (parsed.contains("together")) {
        const json& group = parsed["together"];
        // The type test comes first, as get would throw on a value that is not a string.
        if (!group.is_string() || !mqtt::validName(group.get<std::string>())) {
            return "bad value for together: " + shown(group) + " (a group of the bridge: letters, digits, _ - . up to 64)";
        }
        request.together = group.get<std::string>();
    } else if (request.names.size() > 1) {
        // One controller may go without a group; two or more need one. With names ["x", "y"] and
        // no together the request ends here.
        return std::string("several controllers start together through a group of their bridge: name it in together");
    }
    long long position = 0;
    long long speed = 0;
    long long force = 0;
    // Same scheme as in readMove, without a and b: position is required, speed and force have
    // defaults.
    for (auto problem : {integer(parsed, "position", kPositionRange, position),
                         integer(parsed, "speed", kPercentRange, speed, kDefaultSpeed),
                         integer(parsed, "force", kPercentRange, force, kDefaultForce)}) {
        if (problem) {
            return *problem;
        }
    }
    request.position = static_cast<std::int32_t>(position);
    request.speed = static_cast<int>(speed);
    request.force = static_cast<int>(force);
    return request;
}

Read<RegisterRead> readRegisterRead(const std::string& body, const std::vector<int>& line)
{
    json parsed;
    if (auto problem = object(body, {"slave", "register", "count"}, parsed)) {
        return *problem;
    }
    RegisterRead request;
    // Tested before the lookup below, which on this non-const object would add a null field and
    // report a bad slave instead of a missing one.
    if (!parsed.contains("slave")) {
        return std::string("missing field 'slave'");
    }
    if (auto problem = slaveOf(parsed["slave"], line, request.slave)) {
        return *problem;
    }
    long long first = 0;
    long long count = 0;
    if (auto problem = integer(parsed, "register", kRegisterRange, first)) {
        return *problem;
    }
    // A count left out reads one register.
    if (auto problem = integer(parsed, "count", kReadCountRange, count, 1)) {
        return *problem;
    }
    // Both fields can be in range while the block runs past the end: register 65535 with count 1
    // ends at 65535 and passes, with count 2 it ends at 65536 and is refused. The sum is a long
    // long, so it cannot wrap round.
    if (first + count - 1 > kRegisterRange.high) {
        return std::string("registers beyond 0xFFFF");
    }
    request.first = static_cast<std::uint16_t>(first);
    request.count = static_cast<int>(count);
    return request;
}

// Takes one register and one value, both required: a write has no default to fall back on.
Read<RegisterWrite> readRegisterWrite(const std::string& body, const std::vector<int>& line)
{
    json parsed;
    if (auto problem = object(body, {"slave", "register", "value"}, parsed)) {
        return *problem;
    }
    RegisterWrite request;
    if (!parsed.contains("slave")) {
        return std::string("missing field 'slave'");
    }
    if (auto problem = slaveOf(parsed["slave"], line, request.slave)) {
        return *problem;
    }
    long long reg = 0;
    long long value = 0;
    if (auto problem = integer(parsed, "register", kRegisterRange, reg)) {
        return *problem;
    }
    // Values are unsigned, 0 to 65535, so a negative number is refused and has to be sent in its
    // 16-bit form: -1 as 65535.
    if (auto problem = integer(parsed, "value", kRegisterRange, value)) {
        return *problem;
    }
    // Both were held to 16 bits above, so the casts lose nothing.
    request.reg = static_cast<std::uint16_t>(reg);
    request.value = static_cast<std::uint16_t>(value);
    return request;
}

}  // namespace zentravo::web
