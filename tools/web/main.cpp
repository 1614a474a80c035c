// zentravo-web: a console for the controllers of one line, in a browser.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <climits>

#include "broker_view.h"
#include "interrupt.h"
#include "options.h"
#include "server.h"
#include "station.h"
#include "stop_token.h"
#include "zentravo/console.h"
#include "zentravo/sim/server.h"
#include "zentravo/version.h"

namespace {

void log(const std::string& line)
{
    zentravo::console::err("zentravo-web: " + line);
}

// The token file's first line, without its line end.
bool readToken(const std::string& path, std::string& token)
{
    // Opening a directory for reading can succeed on Linux and fail only at the read, which would
    // look like an empty token. The error_code overload does not throw; on a missing path it gives
    // false and the open below reports the reason.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        log("cannot read the token file " + path + ": " + std::strerror(EISDIR));
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        log("cannot read the token file " + path + ": " + std::strerror(errno));
        return false;
    }
    // An empty file still returns true with an empty token, which main refuses.
    std::getline(file, token);
    // getline drops only the line feed, so a file with CRLF line ends leaves "abc\r" here, which
    // no request's token would equal.
    if (!token.empty() && token.back() == '\r') {
        token.pop_back();
    }
    return true;
}

std::string hostName()
{
    // The buffer is zeroed and gethostname is told one byte less, so the name is terminated even
    // when a long one is cut off.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "zentravo";
    }
    return name;
}

// Leaves the simulated field alone: only main knows whether the line is a simulated one, and sets
// it afterwards.
zentravo::web::ServerSettings servedFor(const zentravo::web::Options& options, const std::optional<std::string>& token)
{
    zentravo::web::ServerSettings served;
    served.guard.listenHost = options.listenHost;
    served.guard.listenPort = options.listenPort;
    served.guard.token = token;
    served.allowCommands = options.allowCommands;
    return served;
}

// Serves the page for `source`, a line's station or the broker's view, until stopped; `what`
// says whose it is.
template <typename Source>
int serve(const zentravo::web::ServerSettings& served, Source& source, zentravo::web::EventLog& events,
          const zentravo::web::Options& options, zentravo::app::StopToken& stop, const std::string& what)
{
    zentravo::web::WebServer server(served, source, events);
    // Bound before the source starts, so an address already in use ends the program without a poll
    // or a broker session begun.
    const std::optional<int> bound = server.bind();
    if (!bound) {
        log("cannot listen on " + options.listenHost + ":" + std::to_string(options.listenPort) + ": " +
            std::strerror(errno));
        return 1;
    }
    source.start();
    server.start();
    const bool v6 = options.listenHost.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + options.listenHost + "]" : options.listenHost;
    zentravo::console::out("zentravo-web: serving http://" + host + ":" + std::to_string(*bound) + "/ for " + what +
                           (options.allowCommands ? ", commands on" : ", commands off"));
    // Each turn sleeps up to an hour and the loop goes on while sleepUntil returns true; the hour
    // is no limit on how long the console runs.
    while (stop.sleepUntil(zentravo::app::StopToken::Clock::now() + std::chrono::hours(1))) {
    }
    // The reverse of the start order, so the source is still running while the server stops.
    server.stop();
    source.stop();
    return 0;
}

// Broker mode: the controllers the bridges publish, until stopped.
int serveBroker(const zentravo::web::Options& options, const std::optional<std::string>& token,
                zentravo::app::StopToken& stop)
{
    // Precondition: options.broker is set, since it is dereferenced unchecked; main calls this
    // only then.
    zentravo::web::BrokerSettings settings;
    settings.broker = *options.broker;
    settings.caFile = options.caFile;
    settings.username = options.username;
    std::string problem;
    // A password that cannot be loaded is a failure at run time, status 1; credentials that do not
    // go together are a usage error, status 2, with the usage line. The check needs the loaded
    // password, so it comes second.
    if (!zentravo::mqtt::loadPassword(options.passwordFile, settings.password, problem)) {
        log(problem);
        return 1;
    }
    if (const auto usage = zentravo::mqtt::checkCredentials(settings.password, options.username)) {
        log(*usage);
        zentravo::console::err(zentravo::web::helpText().front());
        return 2;
    }
    settings.topicPrefix = options.topicPrefix;
    // With --id hall the client id is hall-web; without --id the machine's name takes its place.
    settings.clientId = (options.id.empty() ? hostName() : options.id) + "-web";

    // Declared before the view that is given it, so the log is destroyed after the view. The same
    // order holds for the station in main.
    zentravo::web::EventLog events;
    zentravo::web::BrokerView broker(settings, events, log);
    return serve(servedFor(options, token), broker, events, options, stop,
                 "the broker " + broker.url() + ", topics " + options.topicPrefix + "/+/...");
}

}  // namespace

int main(int argc, char** argv)
{
    // Declared before the guard that refers to it, so it outlives the guard.
    zentravo::app::StopToken stop;
    const zentravo::app::InterruptGuard interrupts(stop);
    const zentravo::web::Parsed parsed = zentravo::web::parse(argc, argv);
    switch (parsed.outcome) {
    case zentravo::web::Outcome::help:
        for (const std::string& line : zentravo::web::helpText()) {
            zentravo::console::out(line);
        }
        return 0;
    case zentravo::web::Outcome::version:
        zentravo::console::out(std::string("zentravo-web ") + zentravo::version());
        return 0;
    case zentravo::web::Outcome::bad:
        log(parsed.problem);
        zentravo::console::err(zentravo::web::helpText().front());
        return 2;
    case zentravo::web::Outcome::run:
        break;
    }
    const zentravo::web::Options& options = parsed.options;

    std::optional<std::string> token;
    // The file wins over the environment variable, and a file that cannot be read ends the program
    // instead of falling back to the variable.
    if (!options.tokenFile.empty()) {
        std::string text;
        if (!readToken(options.tokenFile, text)) {
            return 1;
        }
        token = text;
    } else if (const char* fromEnvironment = std::getenv("ZENTRAVO_WEB_TOKEN")) {
        token = std::string(fromEnvironment);
    }
    // An empty file or an empty ZENTRAVO_WEB_TOKEN is refused rather than taken as no token, so a
    // mistake in setting one up does not start a console without it.
    if (token && token->empty()) {
        log("the token is empty");
        return 2;
    }
    if (!token && !zentravo::web::isLoopback(options.listenHost)) {
        log("listening on " + options.listenHost +
            ", beyond this machine, needs a token: give it in --token-file FILE or $ZENTRAVO_WEB_TOKEN");
        return 2;
    }

    // Asked here so that the user gets a usage status of 2; the constructor's exception would end
    // in the catch below with status 1.
    if (options.broker && !zentravo::web::brokerAvailable()) {
        log("--broker is not available in this build (zentravo-web was built without libmosquitto)");
        return 2;
    }
    try {
        if (options.broker) {
            return serveBroker(options, token, stop);
        }
        // Without a port, the built-in simulated controllers on a pseudo-terminal of their own.
        std::unique_ptr<zentravo::sim::BackgroundSimulator> simulator;
        std::string port;
        if (options.port) {
            port = *options.port;
        } else {
            zentravo::sim::ServerSettings simulated;
            // The settings' own addresses are dropped first, so the simulator answers exactly for
            // the slaves the station will poll. parse has filled in the default slaves by now and
            // kept each address within the slave range.
            simulated.addresses.clear();
            for (const int slave : options.slaves) {
                simulated.addresses.push_back(static_cast<std::uint8_t>(slave));
            }
            simulated.baud = options.baud;
            // The pointer is declared outside this block, so the simulator lives until serve has
            // returned and its pseudo-terminal stays there for the station.
            simulator = std::make_unique<zentravo::sim::BackgroundSimulator>(simulated);
            port = simulator->path();
        }

        zentravo::web::EventLog events;
        zentravo::web::StationSettings line;
        line.port = port;
        line.line.baudRate = options.baud;
        line.timeoutSeconds = options.timeoutSeconds;
        line.slaves = options.slaves;
        line.rateHz = options.rateHz;
        zentravo::web::Station station(line, events);

        zentravo::web::ServerSettings served = servedFor(options, token);
        // No --port means the simulator's path is in port, and both the server and the start line
        // say so.
        served.simulated = !options.port.has_value();
        return serve(served, station, events, options, stop,
                     (served.simulated ? "the built-in simulated controllers on " : "") + port);
    } catch (const std::exception& error) {
        // Reached by what the simulator, the station, the view or the server throws while being
        // set up or run; status 1, as for other failures at run time.
        log(error.what());
        return 1;
    }
}
