#pragma once
// The console past one machine: the controllers that bridges publish on an MQTT broker, read
// from the broker's topics (PREFIX/NAME/status, /online, /result) into the event log as the
// line's readings are, and moves sent as the bridges' commands (PREFIX/NAME/command). The bridge
// decides everything about a controller, its motion's outcome too; this only shows it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker_options.h"
#include "events.h"
#include "requests.h"
#include "station.h"

namespace zentravo::web {

struct BrokerSettings {
    mqtt::Broker broker;
    std::string caFile;
    std::string username;
    std::optional<std::string> password;
    std::string topicPrefix = "zentravo";
    std::string clientId;
    // How long a command's result may take before the page is told it did not come.
    std::chrono::milliseconds resultWait{5000};
};

// Whether this build has the MQTT client (libmosquitto); without it --broker is refused.
bool brokerAvailable();

class BrokerView {
public:
    using Log = std::function<void(const std::string& line)>;

    // Throws std::runtime_error when the client cannot be set up.
    BrokerView(const BrokerSettings& settings, EventLog& events, Log log);
    ~BrokerView();
    BrokerView(const BrokerView&) = delete;
    BrokerView& operator=(const BrokerView&) = delete;

    void start();
    void stop();

    // mqtt://HOST:PORT or mqtts://HOST:PORT.
    std::string url() const;
    // "connecting", "connected" or "lost".
    std::string brokerState() const;
    // The controllers heard of so far, in the order first heard.
    std::vector<std::string> names() const;
    // [{"name", "online", "error"}...], as JSON.
    std::string controllers() const;

    // Publishes the command and waits up to the result's bound for its result.
    Answer move(const BrokerMove& request);

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

}  // namespace zentravo::web
