/*
 * Turns status, online and result messages from an MQTT broker into events for the page, and a
 * move request into a published command whose result it waits for. The session's thread feeds
 * onMessage, which updates the state of a controller or wakes the waiting move, while a watcher
 * thread polls the connection and reports its changes. One mutex guards the state these threads
 * share with callers; a second serves the watcher's shutdown. An accepted move leaves a target on
 * its controllers, and later status messages carry the settle watch to its outcome.
 */
#include "broker_view.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "mqtt_session.h"
#include "zentravo/motion.h"

namespace zentravo::web {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How often the session's connection is looked at, for the page's broker state.
constexpr std::chrono::milliseconds kStatePoll{100};

std::string dump(const json& value)
{
    // Invalid UTF-8 in a string is replaced here, where the library's default handler would throw.
    // The indent of -1 keeps the text on one line.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Answer refused(int status, const std::string& reason)
{
    return Answer{status, dump(json{{"ok", false}, {"error", reason}})};
}

}  // namespace

bool brokerAvailable()
{
    return true;
}

struct BrokerView::Native {
    struct Controller {
        std::optional<bool> online;
        std::string error;  // its last status's, while it carries one
        std::optional<std::int32_t> position;  // its last status's
        // After a move's ok result, until it settles by the library's rule. Without a position
        // heard before the move, the first status after it is taken as the start.
        std::optional<std::int32_t> target;
        std::optional<SettleWatch> watch;
    };
    struct Waiting {
        std::optional<json> result;
    };

    const BrokerSettings settings;
    EventLog& events;
    const Log log;
    const Clock::time_point started = Clock::now();
    const std::string prefix;
    const std::string idBase;
    // Declared before the session, so it is destroyed after it: the client must be gone before the
    // library's global clean-up.
    const mqtt::MqttLibrary library;
    std::unique_ptr<mqtt::MqttSession> session;

    // Guards order, byName, waiting, commands and connection. The watcher takes it while holding
    // stopMutex, so code that holds this one must not then take stopMutex.
    mutable std::mutex mutex;
    std::condition_variable resulted;
    std::vector<std::string> order;
    std::map<std::string, Controller> byName;
    std::map<std::string, Waiting> waiting;  // by command id
    std::uint64_t commands = 0;
    std::string connection = "connecting";

    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread watcher;

    Native(const BrokerSettings& s, EventLog& e, Log l)
        : settings(s),
          events(e),
          log(std::move(l)),
          prefix(s.topicPrefix + "/"),
          // A restarted console must not reuse an id the bridge still remembers.
          idBase(s.clientId + "-" +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()))
    {
    }

    double millisecondsNow() const
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }

    // The caller holds the mutex.
    Controller& heard(const std::string& name)
    {
        const auto found = byName.find(name);
        if (found != byName.end()) {
            return found->second;
        }
        // The map sorts by name, so the order of first hearing is kept apart. Both are filled
        // under one lock, and references into the map stay valid when further names are added.
        order.push_back(name);
        events.push(dump(json{{"type", "controller"}, {"slave", name}}));
        return byName[name];
    }

    void onMessage(const std::string& topic, const std::string& payload)
    {
        if (topic.compare(0, prefix.size(), prefix) != 0) {
            return;
        }
        // With the prefix "zentravo/", the topic "zentravo/left/status" leaves "left/status",
        // which splits into the name "left" and the kind "status". A further slash would stay in
        // the kind, which then matches none of the branches below.
        const std::string rest = topic.substr(prefix.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string::npos) {
            return;
        }
        const std::string name = rest.substr(0, slash);
        const std::string kind = rest.substr(slash + 1);
        if (!mqtt::validName(name)) {
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex);
        if (kind == "online" && (payload == "true" || payload == "false")) {
            Controller& c = heard(name);
            c.online = payload == "true";
            events.push(dump(json{{"type", "online"}, {"slave", name}, {"online", *c.online}}));
        } else if (kind == "status") {
            // With exceptions off, malformed JSON parses to a discarded value; it is not an
            // object, so status() drops it and the session's thread goes on. The result branch
            // relies on the same check.
            status(name, json::parse(payload, nullptr, false));
        } else if (kind == "result") {
            const json result = json::parse(payload, nullptr, false);
            if (result.is_object() && result.contains("id") && result["id"].is_string()) {
                // Only ids that a move is still waiting on are taken. Results of other clients'
                // commands, and those that come after a move has timed out, find no entry and are
                // ignored.
                const auto found = waiting.find(result["id"].get<std::string>());
                if (found != waiting.end()) {
                    found->second.result = result;
                    resulted.notify_all();
                }
            }
        }
    }

    // The caller holds the mutex.
    void status(const std::string& name, const json& s)
    {
        if (!s.is_object() || !s.contains("state") || !s["state"].is_string()) {
            return;
        }
        Controller& c = heard(name);
        const std::string state = s["state"].get<std::string>();
        if (state == "error") {
            c.error = s.contains("error") && s["error"].is_string() ? s["error"].get<std::string>() : "error";
            events.push(dump(json{{"type", "error"}, {"slave", name}, {"error", c.error}}));
            // An error status has no reading to observe, so a running watch is told of the gap
            // instead. The last known position stays as it was.
            if (c.watch) {
                c.watch->missedAt(Clock::now());
            }
            return;
        }
        const auto number = [&s](const char* field) -> std::optional<long long> {
            if (!s.contains(field) || !s[field].is_number_integer()) {
                return std::nullopt;
            }
            return s[field].get<long long>();
        };
        const auto position = number("position");
        const auto speed = number("speed");
        const auto current = number("current");
        const auto fits = [](const std::optional<long long>& value) {
            return value && *value >= std::numeric_limits<std::int32_t>::min() &&
                   *value <= std::numeric_limits<std::int32_t>::max();
        };
        // A status counts only when all three fields are integers within 32 bits, which also makes
        // the casts below lossless. A partial one is dropped whole and does not clear an earlier
        // error.
        if (!fits(position) || !fits(speed) || !fits(current)) {
            return;
        }
        if (!c.error.empty()) {
            c.error.clear();
            events.push(dump(json{{"type", "error"}, {"slave", name}, {"error", nullptr}}));
        }
        events.push(dump(json{{"type", "sample"},
                              {"slave", name},
                              {"t", millisecondsNow()},
                              {"position", *position},
                              {"speed", *speed},
                              {"current", *current}}));
        const Status reading{static_cast<std::int32_t>(*position), static_cast<int>(*speed), static_cast<int>(*current)};
        // move() makes the watch itself when it knows a position, so this covers a controller not
        // yet heard at that time. If its first reading is 120, the watch starts from 120 and
        // observes that same reading below.
        if (c.target && !c.watch) {
            c.watch.emplace(c.position.value_or(reading.position), *c.target);
        }
        c.position = reading.position;
        if (c.watch && c.watch->observeAt(reading, Clock::now())) {
            events.push(dump(json{{"type", "settle"},
                                  {"slave", name},
                                  {"result", motionStateName(c.watch->state())},
                                  {"position", c.watch->position()},
                                  {"target", c.watch->target()},
                                  {"current", c.watch->current()}}));
            // Both must go: a target left without a watch would make the next status begin a new
            // watch for a motion already reported.
            c.target.reset();
            c.watch.reset();
        }
    }

    void watch()
    {
        // Held for the whole loop except while wait_for sleeps, so stop() cannot set its flag
        // between the loop's test and the wait and have its notification missed.
        std::unique_lock<std::mutex> lock(stopMutex);
        std::string shown;
        bool everConnected = false;
        while (!stopping) {
            const bool up = session->connected();
            everConnected = everConnected || up;
            // Before the first success a missing connection is "connecting", afterwards "lost".
            // Polls of down, down, up, down thus give three events: connecting, connected, lost. A
            // drop that begins and ends between two polls is not seen.
            const std::string now = up ? "connected" : everConnected ? "lost" : "connecting";
            if (now != shown) {
                shown = now;
                {
                    const std::lock_guard<std::mutex> guard(mutex);
                    connection = now;
                }
                events.push(dump(json{{"type", "line"}, {"state", now}, {"detail", ""}}));
            }
            stopped.wait_for(lock, kStatePoll);
        }
    }
};

BrokerView::BrokerView(const BrokerSettings& settings, EventLog& events, Log log)
    : native_(std::make_unique<Native>(settings, events, std::move(log)))
{
    const mqtt::MqttSettings mqtt =
        mqtt::settingsFor(settings.broker, settings.caFile, settings.username, settings.password);
    const std::string& p = settings.topicPrefix;
    // The handler keeps this raw pointer, which stays valid because Native lives on the heap and
    // stop() ends the session's thread before it is freed.
    Native* native = native_.get();
    // The empty message means no will, and there is no greeting either. Each "+" matches exactly
    // one topic level, the controller's name.
    native_->session = std::make_unique<mqtt::MqttSession>(
        settings.clientId, mqtt, mqtt::Message{}, std::vector<std::string>{p + "/+/status", p + "/+/online", p + "/+/result"},
        std::vector<mqtt::Message>{},
        [native](const std::string& topic, const std::string& payload, bool) { native->onMessage(topic, payload); },
        native_->log);
}

BrokerView::~BrokerView()
{
    // The watcher and the message handler both use native_, so their threads have to end before
    // the members are destroyed.
    stop();
}

void BrokerView::start()
{
    native_->session->start();
    native_->watcher = std::thread([this] { native_->watch(); });
}

void BrokerView::stop()
{
    {
        const std::lock_guard<std::mutex> lock(native_->stopMutex);
        native_->stopping = true;
    }
    native_->stopped.notify_all();
    if (native_->watcher.joinable()) {
        native_->watcher.join();
    }
    if (native_->session) {
        // Called with neither mutex held, so that an onMessage still running can take the state's
        // mutex and finish while the session's thread is being ended.
        native_->session->close({}, Clock::now() + std::chrono::seconds(1));
    }
}

std::string BrokerView::url() const
{
    const mqtt::Broker& b = native_->settings.broker;
    const bool v6 = b.host.find(':') != std::string::npos;
    return std::string(b.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + b.host + "]" : b.host) + ":" +
           std::to_string(b.port);
}

std::string BrokerView::brokerState() const
{
    const std::lock_guard<std::mutex> lock(native_->mutex);
    return native_->connection;
}

std::vector<std::string> BrokerView::names() const
{
    const std::lock_guard<std::mutex> lock(native_->mutex);
    return native_->order;
}

std::string BrokerView::controllers() const
{
    const std::lock_guard<std::mutex> lock(native_->mutex);
    json list = json::array();
    for (const std::string& name : native_->order) {
        const Native::Controller& c = native_->byName.at(name);
        // Null for online means that no online message has come yet, which differs from a reported
        // false.
        list.push_back(json{{"name", name},
                            {"online", c.online ? json(*c.online) : json(nullptr)},
                            {"error", c.error.empty() ? json(nullptr) : json(c.error)}});
    }
    return dump(list);
}

Answer BrokerView::move(const BrokerMove& request)
{
    Native& n = *native_;
    // Tested before anything is queued: a QoS 1 message published while disconnected would stay in
    // the client library and could move the machine at a later reconnect.
    if (!n.session->connected()) {
        return refused(502, "not connected to the broker " + url() + "; no command sent");
    }
    std::unique_lock<std::mutex> lock(n.mutex);
    // The request must name at least one controller. The command goes to the first one's topic,
    // and its bridge answers for the whole group.
    const std::string& name = request.names.front();
    if (n.byName[name].online == std::optional<bool>(false)) {
        return refused(502, name + " is offline: its bridge is not on the broker; no command sent");
    }
    const std::string id = n.idBase + "-" + std::to_string(++n.commands);
    json command = {{"id", id}, {"position", request.position}, {"speed", request.speed}, {"force", request.force}};
    if (!request.together.empty()) {
        command["together"] = request.together;
    }
    // The entry has to exist before publishing, or a quick result would find no one waiting and be
    // discarded. The mutex is then released so that onMessage is not held up during the publish.
    n.waiting[id];
    lock.unlock();
    const bool handed = n.session->publish({n.settings.topicPrefix + "/" + name + "/command", dump(command), 1, false});
    lock.lock();
    if (!handed) {
        n.waiting.erase(id);
        return refused(502, "the command for " + name + " could not be handed to the broker");
    }
    // The wait releases the mutex so that onMessage can store the result. Every waiting move is
    // woken by any result, so the predicate looks at this command's own entry.
    const bool came = n.resulted.wait_for(lock, n.settings.resultWait, [&] { return n.waiting[id].result.has_value(); });
    const std::optional<json> result = n.waiting[id].result;
    n.waiting.erase(id);
    const double seconds = std::chrono::duration<double>(n.settings.resultWait).count();
    if (!came) {
        std::string wait = std::to_string(seconds);
        // to_string gives six decimals: "5.000000" is cut to "5." and then to "5", while
        // "2.500000" becomes "2.5". The point stops the trimming, so "10.000000" keeps its own
        // zero.
        wait.erase(wait.find_last_not_of('0') + 1);
        if (!wait.empty() && wait.back() == '.') {
            wait.pop_back();
        }
        return refused(504, "no result from the bridge of " + name + " within " + wait + " s (command " + id +
                                "): the bridge may not take commands (zentravo-bridge --allow-commands) or may be down");
    }
    // Anything but a boolean true counts as a refusal, including a missing "ok". An error that is
    // not a string is shown as its JSON text.
    if (!result->contains("ok") || !(*result)["ok"].is_boolean() || !(*result)["ok"].get<bool>()) {
        const json error = result->contains("error") ? (*result)["error"] : json("refused");
        return refused(502, name + ": " + (error.is_string() ? error.get<std::string>() : dump(error)));
    }
    for (const std::string& each : request.names) {
        Native::Controller& c = n.byName[each];
        c.target = request.position;
        // A newer move replaces a watch still running, whose settle event then never comes.
        // Without a known position the watch stays empty until the next valid status starts it.
        c.watch.reset();
        if (c.position) {
            c.watch.emplace(*c.position, request.position);
        }
    }
    // Pushed while the mutex is still held, so this event precedes any settle event for the new
    // target.
    n.events.push(dump(json{{"type", "move"},
                            {"slaves", request.names},
                            {"together", !request.together.empty()},
                            {"target", request.position}}));
    return Answer{200, dump(json{{"ok", true},
                                 {"slaves", request.names},
                                 {"together", !request.together.empty()},
                                 {"target", request.position},
                                 {"id", id}})};
}

}  // namespace zentravo::web
