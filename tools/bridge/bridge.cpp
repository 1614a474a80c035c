/*
 * Connects serial lines to an MQTT broker: each configured controller gets its own topics and its
 * own session, and controllers on the same port share one line. A command arrives through the
 * session's callback in onCommand(), which answers repeats from the controller's record, refuses
 * what it cannot accept and submits the rest as a Job to the controller's line. start() brings up
 * the sessions before the lines, and stop() takes them down the other way round.
 */
#include "bridge.h"

#include <algorithm>
#include <chrono>

namespace zentravo::bridge {

namespace {

// How long the farewell may take to reach the broker at a stop.
constexpr std::chrono::seconds kFarewellLimit{3};

const std::string kOnline = "true";
const std::string kOffline = "false";

}  // namespace

Bridge::Bridge(const Options& options, std::optional<std::string> password, std::string hostName, Log log)
    : options_(options), log_(std::move(log))
{
    const mqtt::MqttSettings mqtt =
        mqtt::settingsFor(options.broker, options.caFile, options.username, std::move(password));
    const std::string id = options.id.empty() ? hostName : options.id;

    for (const ControllerEntry& entry : options.controllers) {
        // The session callback captures this reference and groups_ stores pointers to the same
        // objects, so controllers_ must keep its elements in place while it grows.
        Controller& c = controllers_.emplace_back();
        c.entry = entry;
        const std::string base = options.topicPrefix + "/" + entry.name + "/";
        c.statusTopic = base + "status";
        c.onlineTopic = base + "online";
        c.commandTopic = base + "command";
        c.resultTopic = base + "result";
        // The first entry that names a port creates its line, with that entry's baud; a later
        // entry on the same port joins it and its own baud is not used.
        auto line = lines_.find(entry.port);
        if (line == lines_.end()) {
            line = lines_
                       .emplace(std::piecewise_construct, std::forward_as_tuple(entry.port),
                                std::forward_as_tuple(entry.port, entry.baud, options.timeoutSeconds, options.rateHz,
                                                      log_))
                       .first;
        }
        line->second.add(c);
        std::vector<std::string> subscriptions;
        if (options.allowCommands) {
            subscriptions.push_back(c.commandTopic);
        }
        // The log callback holds copies of the log and the name, so it does not depend on the
        // controller or the options.
        const Log sink = log_;
        const std::string name = entry.name;
        c.session = std::make_unique<mqtt::MqttSession>(
            id + "-" + entry.name, mqtt, mqtt::Message{c.onlineTopic, kOffline, 1, true}, subscriptions,
            std::vector<mqtt::Message>{{c.onlineTopic, kOnline, 1, true}},
            [this, &c](const std::string&, const std::string& payload, bool retained) {
                onCommand(c, payload, retained);
            },
            [sink, name](const std::string& text) { sink(name + ": " + text); });
    }
    // Runs after the loop above because members are looked up by name among the finished
    // controllers.
    for (const GroupEntry& group : options.groups) {
        std::vector<Controller*>& members = groups_[group.name];
        for (const std::string& member : group.members) {
            members.push_back(&*std::find_if(controllers_.begin(), controllers_.end(),
                                             [&member](const Controller& c) { return c.entry.name == member; }));
        }
    }
}

Bridge::~Bridge()
{
    stop();
}

void Bridge::start()
{
    for (Controller& c : controllers_) {
        c.session->start();
    }
    for (auto& line : lines_) {
        line.second.start();
    }
}

void Bridge::stop()
{
    // Makes a second call harmless, as when the owner calls stop() and the destructor follows.
    if (stopped_) {
        return;
    }
    stopped_ = true;
    for (auto& line : lines_) {
        line.second.stop();
    }
    // One deadline for all sessions together: if the first close takes 2 of the 3 seconds, the
    // others have 1 left.
    const auto until = std::chrono::steady_clock::now() + kFarewellLimit;
    for (Controller& c : controllers_) {
        c.session->close({{c.onlineTopic, kOffline, 1, true}}, until);
    }
}

void Bridge::onCommand(Controller& c, const std::string& payload, bool retained)
{
    // An empty payload is how MQTT deletes a retained message (mosquitto_pub -r -n): no command.
    if (payload.empty()) {
        return;
    }
    ParsedCommand parsed = parseCommand(payload);
    // Delivery at QoS 1 may repeat a message, so an id is looked up before anything else is
    // checked. A command without an id skips the record and is taken as new every time.
    if (parsed.id) {
        std::string recorded;
        switch (c.record.admit(*parsed.id, recorded)) {
        case CommandRecord::Seen::answered:
            log_(c.entry.name + ": command " + *parsed.id + " again: answered from the record, not executed");
            c.session->publish({c.resultTopic, recorded, 1, false});
            return;
        case CommandRecord::Seen::inProgress:
            log_(c.entry.name + ": command " + *parsed.id + " again while in progress: answered once, when done");
            return;
        case CommandRecord::Seen::fresh:
            break;
        }
    }
    // The first reason found wins. The later checks run only while `refusal` is empty, which also
    // keeps parsed.command from being read after a parse error.
    std::string refusal = parsed.error;
    std::vector<Controller*> together;
    if (refusal.empty() && retained) {
        // A retained command would run again at every subscription.
        refusal = "a retained command is refused: a move is for once (publish it without retain)";
    }
    if (refusal.empty() && !parsed.command->together.empty()) {
        const auto group = groups_.find(parsed.command->together);
        if (group == groups_.end()) {
            refusal = "unknown group '" + parsed.command->together + "'";
        } else if (std::find(group->second.begin(), group->second.end(), &c) == group->second.end()) {
            refusal = "'" + c.entry.name + "' is not in group '" + parsed.command->together + "'";
        } else {
            together = group->second;
        }
    }
    if (!refusal.empty()) {
        log_(c.entry.name + ": command refused: " + refusal);
        c.answer(parsed.id, false, refusal);
        return;
    }
    // `together` holds the whole group, this controller included, or stays empty when the command
    // names no group.
    c.line->submit(Job{&c, *parsed.command, together});
}

}  // namespace zentravo::bridge
