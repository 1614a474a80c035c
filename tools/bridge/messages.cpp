/*
 * Turns statuses, errors and results into JSON text and a command's text into a checked
 * MoveCommand, and remembers which commands were answered. The payload functions keep no state;
 * CommandRecord does, under its own mutex. parseCommand goes from size to syntax, field names and
 * values, and returns at the first fault, with the id if it was usable, so that a refusal can be
 * answered under it. In the record an id is entered by admit as in progress and completed by
 * answer.
 */
#include "messages.h"

#include <time.h>

#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentravo/motion.h"

namespace zentravo::bridge {

namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// An integer field within `limits`, or the reason it is not.
bool integerField(const json& object, const char* name, const Range& limits, long long& value,
                  std::string& error)
{
    // at() throws when the field is missing, so the caller checks for it first. A fraction, a
    // string or a null takes neither branch below and is refused.
    const json& field = object.at(name);
    bool inRange = false;
    // Tested first, because is_number_integer is true for unsigned numbers too.
    // 9223372036854775808 does not fit a long long and could turn negative in the cast, so it is
    // compared before it is converted.
    if (field.is_number_unsigned()) {
        const auto v = field.get<std::uint64_t>();
        inRange = v <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) &&
                  limits.contains(static_cast<long long>(v));
        value = inRange ? static_cast<long long>(v) : 0;
    } else if (field.is_number_integer()) {
        value = field.get<long long>();
        inRange = limits.contains(value);
    }
    if (!inRange) {
        error = std::string("bad value for ") + name + ": " + field.dump() + " (an integer, " +
                std::to_string(limits.low) + " to " + std::to_string(limits.high) + ")";
    }
    return inRange;
}

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto seconds = micros / 1000000;
    auto fraction = micros % 1000000;
    // Division truncates toward zero: one microsecond before 1970 gives second 0 and fraction -1.
    // This makes it second -1 and fraction 999999, which prints as 1969-12-31T23:59:59.999999Z.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const time_t whole = static_cast<time_t>(seconds);
    tm utc{};
    // gmtime_r fills the caller's own struct, so line threads can format times at once; gmtime
    // would share one.
    gmtime_r(&whole, &utc);
    char text[96];
    // tm_year counts from 1900 and tm_mon from 0. The fraction is padded to six digits: 42
    // microseconds print as .000042.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(fraction));
    return text;
}

std::string statusPayload(std::chrono::system_clock::time_point time, const Status& status, MotionState state)
{
    // ordered_json writes the fields in the order they are set here; plain json would sort them by
    // name.
    ordered_json payload;
    payload["time"] = isoTime(time);
    payload["position"] = status.position;
    payload["speed"] = status.speed;
    payload["current"] = status.current;
    payload["state"] = motionStateName(state);
    return payload.dump();
}

std::string errorPayload(std::chrono::system_clock::time_point time, const std::string& error,
                         std::uint8_t exception, const std::optional<Backoff>& backoff)
{
    ordered_json payload;
    payload["time"] = isoTime(time);
    payload["state"] = "error";
    payload["error"] = error;
    if (exception != 0) {
        payload["exception"] = exception;
    }
    if (backoff) {
        payload["failures"] = backoff->failures;
        payload["next_try"] = isoTime(backoff->nextTry);
    }
    // An error text may hold bytes that are not UTF-8, on which dump throws by default; replace
    // writes a substitute character for them.
    return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

ParsedCommand parseCommand(const std::string& payload)
{
    ParsedCommand parsed;
    // Checked before parsing, so an oversized payload costs no parsing. One of exactly
    // kMaxCommandBytes is still read.
    if (payload.size() > kMaxCommandBytes) {
        parsed.error = "payload of " + std::to_string(payload.size()) + " bytes (at most " +
                       std::to_string(kMaxCommandBytes) + ")";
        return parsed;
    }
    // nlohmann keeps the last of two equal keys; a command that says two things is refused.
    std::vector<std::set<std::string>> keys;
    std::string twice;
    // One set of names is kept for each open object, so a name may appear again in a nested
    // object: {"a":1,"b":{"a":2}} repeats nothing. The first repeated name is kept for the
    // message, and returning true keeps every value.
    const json::parser_callback_t noteKeys = [&keys, &twice](int, json::parse_event_t event, json& value) {
        if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == json::parse_event_t::object_end && !keys.empty()) {
            keys.pop_back();
        } else if (event == json::parse_event_t::key && !keys.empty() &&
                   !keys.back().insert(value.get<std::string>()).second && twice.empty()) {
            twice = value.get<std::string>();
        }
        return true;
    };
    json object;
    try {
        object = json::parse(payload, noteKeys);
    } catch (const json::parse_error& error) {
        // The library's message starts with a tag in square brackets; only the text after it goes
        // into the answer.
        const std::string what = error.what();
        const std::size_t text = what.find("] ");
        parsed.error = "not JSON: " + (text == std::string::npos ? what : what.substr(text + 2));
        return parsed;
    }
    if (!object.is_object()) {
        parsed.error = "not a JSON object";
        return parsed;
    }
    // Read before the fields are judged, so the refusals below can carry the id. An unusable id is
    // left unset here and reported further down.
    if (object.contains("id") && object["id"].is_string()) {
        const std::string id = object["id"].get<std::string>();
        if (!id.empty() && id.size() <= kMaxIdLength) {
            parsed.id = id;
        }
    }
    if (!twice.empty()) {
        parsed.error = "field '" + twice + "' given twice";
        return parsed;
    }
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        if (key != "id" && key != "position" && key != "speed" && key != "force" && key != "together") {
            parsed.error = "unknown field '" + key + "'";
            return parsed;
        }
    }
    for (const char* required : {"id", "position", "speed", "force"}) {
        if (!object.contains(required)) {
            parsed.error = std::string("missing field '") + required + "'";
            return parsed;
        }
    }
    // The field is there by now, so it is of the wrong type, empty or too long.
    if (!parsed.id) {
        parsed.error = "bad value for id: " + object["id"].dump(-1, ' ', false, json::error_handler_t::replace) +
                       " (a string of 1 to " + std::to_string(kMaxIdLength) + " bytes)";
        return parsed;
    }
    MoveCommand command;
    command.id = *parsed.id;
    long long position = 0;
    long long speed = 0;
    long long force = 0;
    // The first field that fails ends the chain and leaves its reason in parsed.error.
    if (!integerField(object, "position", kPositionRange, position, parsed.error) ||
        !integerField(object, "speed", kPercentRange, speed, parsed.error) ||
        !integerField(object, "force", kPercentRange, force, parsed.error)) {
        return parsed;
    }
    // These casts rest on the range checks just passed.
    command.position = static_cast<std::int32_t>(position);
    command.speed = static_cast<int>(speed);
    command.force = static_cast<int>(force);
    if (object.contains("together")) {
        if (!object["together"].is_string() || object["together"].get<std::string>().empty()) {
            parsed.error = "bad value for together: " + object["together"].dump() + " (a group's name)";
            return parsed;
        }
        command.together = object["together"].get<std::string>();
    }
    // Set only after every check, so a command that is present is a complete one.
    parsed.command = command;
    return parsed;
}

std::string resultPayload(const std::optional<std::string>& id, bool ok, const std::string& error,
                          std::uint8_t exception)
{
    ordered_json payload;
    // A command refused without a usable id is still answered, with null in its place.
    payload["id"] = id ? ordered_json(*id) : ordered_json(nullptr);
    payload["ok"] = ok;
    if (!ok) {
        payload["error"] = error;
    }
    if (!ok && exception != 0) {
        payload["exception"] = exception;
    }
    return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Looking up and entering happen under one lock, so of two deliveries of the same id only one is
// told fresh. `result` is written only for an answered id.
CommandRecord::Seen CommandRecord::admit(const std::string& id, std::string& result)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        // An entry without a value means in progress.
        entries_.emplace(id, std::nullopt);
        return Seen::fresh;
    }
    if (!found->second) {
        return Seen::inProgress;
    }
    result = *found->second;
    return Seen::answered;
}

void CommandRecord::answer(const std::string& id, const std::string& result)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_[id] = result;
    answeredOrder_.push_back(id);
    // Only answered ids are counted, so one still in progress is not pushed out. With distinct
    // ids, the 1025th answer drops the oldest, and that id would be fresh again.
    while (answeredOrder_.size() > kCapacity) {
        entries_.erase(answeredOrder_.front());
        answeredOrder_.pop_front();
    }
}

}  // namespace zentravo::bridge
