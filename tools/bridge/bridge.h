#pragma once
// The whole bridge: a line per port, a controller per --controller, and an MQTT connection per
// controller, whose last will is that controller's online=false: when the bridge dies, the
// broker marks every controller offline, each by its own will.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line.h"
#include "options.h"

namespace zentravo::bridge {

class Bridge {
public:
    using Log = std::function<void(const std::string& line)>;

    // Sets everything up and touches nothing: no port opened, no connection made.
    Bridge(const Options& options, std::optional<std::string> password, std::string hostName, Log log);
    // stop() if not done.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void start();
    // Stops polling, answers the commands still queued, publishes online=false for every
    // controller, disconnects from the broker cleanly and closes every port.
    void stop();

private:
    void onCommand(Controller& c, const std::string& payload, bool retained);

    const Options options_;
    const Log log_;
    std::list<Controller> controllers_;  // stable addresses: the lines and sessions point at them
    std::map<std::string, Line> lines_;  // by port name
    std::map<std::string, std::vector<Controller*>> groups_;
    bool stopped_ = false;
};

}  // namespace zentravo::bridge
