/*
 * Serves the console's files, its state as JSON, its event stream and its commands over one
 * httplib server, for either a line's Station or a BrokerView. A request first passes the guard in
 * the pre-routing handler, then reaches its route; most command routes go through command(), which
 * reads the body and hands the result to the station or the broker for an Answer. Handlers run on
 * the pool's threads, so they share Native through its pointers and an atomic count of open
 * streams. The constructor registers the routes, then bind() must succeed before start(), and
 * stop() ends the streams before it joins the thread.
 */
#include "server.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "assets.h"
#include "requests.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/motion.h"
#include "zentravo/slave_address.h"
#include "zentravo/transports.h"

namespace zentravo::web {

namespace {

using json = nlohmann::json;

// Each event stream holds one; the rest serve the page and the commands.
constexpr int kServerThreads = 24;
// A stream with nothing new sends a comment this often, so that a page gone away is noticed.
constexpr std::chrono::milliseconds kKeepAlive{1000};

// Absent and empty stay apart: get_header_value alone gives an empty string for both, and the
// guard receives nullopt only when the header was not sent.
std::optional<std::string> header(const httplib::Request& request, const char* name)
{
    if (!request.has_header(name)) {
        return std::nullopt;
    }
    return request.get_header_value(name);
}

// The state changes from one moment to the next, so no-store keeps a browser from answering a
// later request out of its cache.
void reply(httplib::Response& response, int status, const std::string& body)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(body, "application/json");
}

// A reason that is not valid UTF-8 would make dump() throw with its default handler; with replace,
// the bad bytes become replacement characters and the refusal still goes out.
void refuse(httplib::Response& response, int status, const std::string& reason)
{
    reply(response, status, json{{"ok", false}, {"error", reason}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

json range(const Range& r)
{
    return json{{"low", r.low}, {"high", r.high}};
}

// Why broker mode has no registers, frames or scans.
const char* const kNotOnTheBroker =
    "not available in broker mode: the bridges' topics carry each controller's status, online state, commands and "
    "their results, not its registers, the frames on its line or a scan";

}  // namespace

// Exactly one of station and broker is set, by the constructor that was used, and broker decides
// which routes and which state are served. Both are borrowed, as is events, so they must outlive
// the server; settings is a copy, which bind() may change.
struct WebServer::Native {
    ServerSettings settings;
    Station* station = nullptr;   // a line's console
    BrokerView* broker = nullptr;  // or the broker's
    EventLog& events;
    httplib::Server http;
    std::thread thread;
    // Atomic because streams open and close on different pool threads.
    std::atomic<int> watchers{0};

    Native(const ServerSettings& s, Station* st, BrokerView* b, EventLog& e) : settings(s), station(st), broker(b), events(e)
    {
    }

    std::string state() const
    {
        return broker != nullptr ? brokerState() : lineState();
    }

    // The bounds are the library's own constants, so the page's limits follow them. The nested
    // pairs for register and count become objects of the same shape as range() gives, for example
    // {"low": 0, "high": 65535} for register.
    static json limitsJson()
    {
        return json{
            {"position", range(kPositionRange)},
            {"speed", range(kPercentRange)},
            {"force", range(kPercentRange)},
            {"a", range(kParamRange)},
            {"b", range(kParamRange)},
            {"register", {{"low", 0}, {"high", 0xFFFF}}},
            {"count", {{"low", 1}, {"high", rtu::kMaxReadCount}}},
        };
    }

    static json defaultsJson()
    {
        return json{{"speed", kDefaultSpeed}, {"force", kDefaultForce}, {"a", kDefaultParamA}, {"b", kDefaultParamB}};
    }

    // Has the keys of lineState() so that one page can read both, with the URL standing in as the
    // port and names instead of numbers in slaves. The controllers arrive as JSON text and are
    // parsed first; put in as they are, they would reach the page as one quoted string.
    std::string brokerState() const
    {
        return json{{"port", broker->url()},
                    {"broker", broker->url()},
                    {"simulated", false},
                    {"network", true},
                    {"slaves", broker->names()},
                    {"controllers", json::parse(broker->controllers())},
                    {"commands", settings.allowCommands},
                    {"line", broker->brokerState()},
                    {"scanning", false},
                    {"scan", nullptr},
                    {"unavailable", kNotOnTheBroker},
                    {"limits", limitsJson()},
                    {"defaults", defaultsJson()}}
            .dump(-1, ' ', false, json::error_handler_t::replace);
    }

    // The last scan is kept as JSON text, so it is parsed here to be nested as a value; text that
    // is not valid JSON would make parse() throw.
    std::string lineState() const
    {
        const json limits = limitsJson();
        const json defaults = defaultsJson();
        return json{{"port", station->port()},
                    {"simulated", settings.simulated},
                    {"network", isNetworkPortName(station->port())},
                    {"slaves", station->slaves()},
                    {"commands", settings.allowCommands},
                    {"line", station->lineState()},
                    {"scanning", station->scanning()},
                    {"scan", json::parse(station->lastScan())},
                    {"limits", limits},
                    {"defaults", defaults}}
            .dump(-1, ' ', false, json::error_handler_t::replace);
    }

    // A command's request read by `reader`, refused with its reason or run by `act`.
    template <typename Reader, typename Act>
    void command(const httplib::Request& request, httplib::Response& response, Reader reader, Act act, bool changes)
    {
        // Checked before the body is read, so with commands off even a malformed command gets 403
        // and not 400. Register reads pass changes as false and work either way.
        if (changes && !settings.allowCommands) {
            refuse(response, 403, "commands are off: start zentravo-web with --allow-commands");
            return;
        }
        auto read = reader(request.body);
        if (const auto* problem = std::get_if<std::string>(&read)) {
            refuse(response, 400, *problem);
            return;
        }
        // Taken by index because the request's type differs from route to route; the refusal was
        // handled above, so alternative 0 is the one held.
        const Answer answer = act(std::get<0>(read));
        reply(response, answer.status, answer.body);
    }

    void routes()
    {
        // The table ends at an entry whose path is null. Each asset is copied into its handler,
        // which runs long after this loop, and the index page is registered under "/" instead of
        // its own name.
        for (const Asset* asset = kAssets; asset->path != nullptr; ++asset) {
            const Asset a = *asset;
            const std::string path = std::string(a.path) == "/index.html" ? "/" : a.path;
            http.Get(path, [a](const httplib::Request&, httplib::Response& response) {
                response.set_header("Cache-Control", "no-cache");
                response.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
            });
        }
        http.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
            reply(response, 200, state());
        });
        http.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
            // Counting before comparing keeps two pages from both taking the last place. With the
            // limit at 8, a ninth page makes the count 9, puts it back to 8 and gets 503; a stream
            // that was let in gives its place back in the release callback below.
            if (++watchers > settings.maxWatchers) {
                --watchers;
                refuse(response, 503, "too many pages watching at once (" + std::to_string(settings.maxWatchers) + ")");
                return;
            }
            // The provider is called again and again after this handler has returned, so its
            // position in the log lives on the heap, shared with the callback.
            auto place = std::make_shared<std::uint64_t>(events.next());
            response.set_header("Cache-Control", "no-store");
            response.set_chunked_content_provider(
                "text/event-stream",
                [this, place](std::size_t, httplib::DataSink& sink) {
                    const std::vector<std::string> batch = events.since(*place, kKeepAlive);
                    // Returning false ends the stream and frees its thread, which stop() relies on
                    // after it closes the log.
                    if (events.closed()) {
                        return false;
                    }
                    std::string text;
                    for (const std::string& event : batch) {
                        text += "data: " + event + "\n\n";
                    }
                    if (text.empty()) {
                        // A line that starts with a colon is a comment in the event stream format:
                        // the page ignores it, but writing it is what shows that the connection is
                        // gone.
                        text = ": still here\n\n";
                    }
                    return sink.write(text.data(), text.size());
                },
                [this](bool) { --watchers; });
        });
        if (broker != nullptr) {
            http.Post("/api/move", [this](const httplib::Request& request, httplib::Response& response) {
                command(request, response, [this](const std::string& body) { return readBrokerMove(body, broker->names()); },
                        [this](const BrokerMove& r) { return broker->move(r); }, true);
            });
            // The same paths are registered as for a line, so a page gets the reason with 501
            // instead of a bare 404.
            for (const char* path : {"/api/registers/read", "/api/registers/write", "/api/scan", "/api/scan/stop"}) {
                http.Post(path, [](const httplib::Request&, httplib::Response& response) {
                    refuse(response, 501, kNotOnTheBroker);
                });
            }
        } else {
            lineRoutes();
        }
        guarded();
    }

    void lineRoutes()
    {
        // Copied into the move handler, since this local is gone by the time a request comes. The
        // inner reader may hold it by reference because command() calls it before the handler
        // returns.
        const std::vector<int> line = station->slaves();
        http.Post("/api/move", [this, line](const httplib::Request& request, httplib::Response& response) {
            command(request, response, [&line](const std::string& body) { return readMove(body, line); },
                    [this](const MoveRequest& r) { return station->move(r); }, true);
        });
        http.Post("/api/registers/read", [this](const httplib::Request& request, httplib::Response& response) {
            command(request, response, [this](const std::string& body) { return readRegisterRead(body, station->slaves()); },
                    [this](const RegisterRead& r) { return station->readRegisters(r); }, false);
        });
        http.Post("/api/registers/write", [this](const httplib::Request& request, httplib::Response& response) {
            command(request, response, [this](const std::string& body) { return readRegisterWrite(body, station->slaves()); },
                    [this](const RegisterWrite& r) { return station->writeRegister(r); }, true);
        });
        http.Post("/api/scan", [this](const httplib::Request& request, httplib::Response& response) {
            const bool network = isNetworkPortName(station->port());
            command(request, response,
                    [network](const std::string& body) { return readScan(body, network); },
                    [this](const ScanRequest& r) { return station->startScan(r); }, true);
        });
        // Takes no body, so it does not go through command() and has to test allowCommands itself.
        http.Post("/api/scan/stop", [this](const httplib::Request&, httplib::Response& response) {
            if (!settings.allowCommands) {
                refuse(response, 403, "commands are off: start zentravo-web with --allow-commands");
                return;
            }
            const Answer answer = station->stopScan();
            reply(response, answer.status, answer.body);
        });
    }

    // The handler runs before routing, so the files pass the guard as well as the API. It reads
    // settings.guard at each request and so sees the port that bind() stored after the routes were
    // made.
    void guarded()
    {
        http.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            RequestFacts facts;
            // Anything but GET and HEAD counts as a change, register reads included, because they
            // are posted.
            facts.changes = request.method != "GET" && request.method != "HEAD";
            facts.host = header(request, "Host");
            facts.origin = header(request, "Origin");
            facts.contentType = header(request, "Content-Type");
            facts.token = header(request, kTokenHeader);
            // A copy for this request alone, so dropping the token for a file leaves it in force
            // for the API. The test below is "starts with": rfind from 0 gives 0 for "/api/state"
            // and npos for "/app.js".
            GuardSettings guard = settings.guard;
            // The page and its scripts carry no secret; the token guards the data and the commands.
            if (request.path.rfind("/api/", 0) != 0) {
                guard.token.reset();
            }
            if (const auto refusal = check(guard, facts)) {
                refuse(response, refusal->status, refusal->reason);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        http.set_payload_max_length(kMaxRequestBytes);
        // An idle kept-alive connection holds a pool thread, so it is let go after two seconds.
        http.set_keep_alive_timeout(2);
        // httplib takes ownership of the pool. With the default of 8 streams, 16 of the 24 threads
        // stay free for the page and the commands; a higher maxWatchers eats into them.
        http.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    }
};

WebServer::WebServer(const ServerSettings& settings, Station& station, EventLog& events)
    : native_(std::make_unique<Native>(settings, &station, nullptr, events))
{
    native_->routes();
}

WebServer::WebServer(const ServerSettings& settings, BrokerView& broker, EventLog& events)
    : native_(std::make_unique<Native>(settings, nullptr, &broker, events))
{
    native_->routes();
}

WebServer::~WebServer()
{
    stop();
}

// Call it once, before start(), which listens on the socket opened here. With port 0 the system
// picks one, and that port is both stored and returned.
std::optional<int> WebServer::bind()
{
    GuardSettings& guard = native_->settings.guard;
    if (guard.listenPort == 0) {
        const int port = native_->http.bind_to_any_port(guard.listenHost);
        if (port <= 0) {
            return std::nullopt;
        }
        // The Host a page names is the port the system picked.
        guard.listenPort = static_cast<std::uint16_t>(port);
        return port;
    }
    if (!native_->http.bind_to_port(guard.listenHost, guard.listenPort)) {
        return std::nullopt;
    }
    return guard.listenPort;
}

void WebServer::start()
{
    native_->thread = std::thread([this] { native_->http.listen_after_bind(); });
}

// The order matters: closing the log first lets the open streams return, as the join would
// otherwise wait on the threads they hold. A second call, such as the destructor's, finds no
// thread to join.
void WebServer::stop()
{
    native_->events.close();
    native_->http.stop();
    if (native_->thread.joinable()) {
        native_->thread.join();
    }
}

}  // namespace zentravo::web
