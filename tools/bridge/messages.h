#pragma once
// The bridge's MQTT payloads: status out, commands in, results out, and the record of the
// commands answered, so a redelivered command is answered again and not executed twice.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Zentravo_p_rtu_Servo.h"

namespace zentravo::bridge {

// ISO 8601 in UTC with microseconds: "2026-12-20T09:46:01.123456Z".
std::string isoTime(std::chrono::system_clock::time_point time);

// {"time", "position", "speed", "current", "state": "moving"|"reached"|"blocked"}, the state as
// motionState tells it without the motion's start: at rest off its target, a controller has been
// stopped, by an object (as a gripper's jaw) or by a fault.
std::string statusPayload(std::chrono::system_clock::time_point time, const Status& status, MotionState state);
// A controller skipped for its backoff: its failures in a row and when it is asked again.
struct Backoff {
    int failures = 0;
    std::chrono::system_clock::time_point nextTry;
};

// {"time", "state": "error", "error": text}: the poll failed, or the line is down; with
// "exception": the slave's code when it answered with a Modbus exception (0: none); with
// "failures" and "next_try" (ISO 8601, as "time") while the controller is backed off.
std::string errorPayload(std::chrono::system_clock::time_point time, const std::string& error,
                         std::uint8_t exception, const std::optional<Backoff>& backoff = std::nullopt);

// A payload bigger than this is refused unread.
constexpr std::size_t kMaxCommandBytes = 4096;
constexpr std::size_t kMaxIdLength = 128;

struct MoveCommand {
    std::string id;
    std::int32_t position = 0;
    int speed = 0;
    int force = 0;
    std::string together;  // a group's name, or empty
};

// A command payload read strictly: a JSON object with id (string), position, speed, force
// (integers in the tool's ranges) and optionally together (a string); any other field, a field
// twice, a wrong type or a value out of range is refused with the reason.
struct ParsedCommand {
    std::optional<MoveCommand> command;
    std::optional<std::string> id;  // when the payload had a usable id, even if refused
    std::string error;
};
ParsedCommand parseCommand(const std::string& payload);

// {"id": id or null, "ok": true} or {"id", "ok": false, "error": reason}, with "exception" as in
// errorPayload.
std::string resultPayload(const std::optional<std::string>& id, bool ok, const std::string& error,
                          std::uint8_t exception);

// The ids of one controller's commands: in progress, or answered with their result. Holds the
// last kCapacity answered; safe from any thread.
class CommandRecord {
public:
    static constexpr std::size_t kCapacity = 1024;

    enum class Seen { fresh, inProgress, answered };
    // A fresh id is marked in progress; `result` gets the answer of an answered one.
    Seen admit(const std::string& id, std::string& result);
    void answer(const std::string& id, const std::string& result);

private:
    std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> entries_;
    std::deque<std::string> answeredOrder_;
};

}  // namespace zentravo::bridge
