#pragma once
// The console's HTTP side: the page, its state as JSON, the event stream its pages read, and
// the commands, each past the guard (guard.h).

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "broker_view.h"
#include "events.h"
#include "guard.h"
#include "station.h"

namespace zentravo::web {

struct ServerSettings {
    GuardSettings guard;
    bool allowCommands = false;
    bool simulated = false;  // the built-in simulated controllers, not a line of the user's
    int maxWatchers = 8;     // event streams at once; each holds a thread while open
};

class WebServer {
public:
    WebServer(const ServerSettings& settings, Station& station, EventLog& events);
    // Broker mode: the controllers that bridges publish; what their topics do not carry
    // (registers, frames, scans) is refused with the reason.
    WebServer(const ServerSettings& settings, BrokerView& broker, EventLog& events);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the listening address; the port, or nullopt when it cannot be bound.
    std::optional<int> bind();
    // Serves on a thread of its own until stop().
    void start();
    void stop();

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

}  // namespace zentravo::web
