// zentravo-sim: the simulated controllers of one line as a program. Serves a new pseudo-terminal
// (or a device, or TCP as behind a gateway) until SIGINT or SIGTERM, printing where clients
// connect as one line on standard output.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "zentravo/console.h"
#include "zentravo/sim/server.h"
#include "zentravo/version.h"

namespace {

using zentravo::sim::ServerSettings;

const char* const kUsage =
    "usage: zentravo-sim [--link PATH | --device PATH | --tcp [ADDR:]PORT | --mbtcp [ADDR:]PORT] [--baud N]\n"
    "                    [--stop-bits 1|2] [--slave LIST] [--object-at POS] [--log]\n"
    "                    [--silent] [--delay-ms N] [--crc-error-every N] [--drop-every N] [--exception CODE]\n"
    "                    [--wrong-slave] [--split-reply-ms G] [--late-every N --late-ms MS] [--hangup-after N]\n"
    "                    [--pace] [--help] [--version]";

// With none of link, device and listen set, a new pseudo-terminal is served under its own path
// only.
struct CommandLine {
    ServerSettings settings;
    std::optional<std::string> link;
    std::optional<std::string> device;
    std::optional<zentravo::sim::ListenAddress> listen;
    zentravo::sim::TcpFraming framing = zentravo::sim::TcpFraming::rtu;
    // Needed because an explicit --stop-bits 1 leaves the same value as the default, yet is
    // refused with TCP.
    bool stopBitsGiven = false;
    bool log = false;
};

// What the command line asks for besides serving.
enum class Asked { serve, help, version };

// Kept apart from other errors so that main() can answer it with the usage text and exit status 2.
class BadOption : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

long parseNumber(const std::string& name, const std::string& text, long low, long high)
{
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves end at the x and is
    // refused. Empty text would pass that test with the value 0 and is checked by itself. errno
    // catches numbers too large for a long.
    if (text.empty() || errno != 0 || *end != '\0' || value < low || value > high) {
        throw BadOption("bad value for " + name + ": '" + text + "' (" + std::to_string(low) + " to " +
                        std::to_string(high) + ")");
    }
    return value;
}

// Options without a value are handled first, and all others take the argument after them. A
// repeated option overwrites the earlier one, except --tcp and --mbtcp. Which options go together
// is checked after the loop, so their order does not matter. --help and --version return at once,
// before later arguments are looked at.
CommandLine parse(int argc, char** argv, Asked& asked)
{
    CommandLine command;
    zentravo::sim::Faults& faults = command.settings.faults;
    asked = Asked::serve;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            asked = Asked::help;
            return command;
        }
        if (name == "--version") {
            asked = Asked::version;
            return command;
        }
        if (name == "--log") {
            command.log = true;
            continue;
        }
        if (name == "--silent") {
            faults.silent = true;
            continue;
        }
        if (name == "--wrong-slave") {
            faults.wrongSlave = true;
            continue;
        }
        if (name == "--pace") {
            faults.pace = true;
            continue;
        }
        // Only a last argument that is none of the options above gets in here. A final "--baud" is
        // reported as unknown or lacking its value, a final "foo" as unexpected.
        if (i + 1 >= argc) {
            throw BadOption(name.rfind("--", 0) == 0 && name.size() > 2 ? "unknown option or missing value: " + name
                                                                         : "unexpected argument: " + name);
        }
        // Taken whatever it looks like, so a negative position such as --object-at -500 works. The
        // name is checked only afterwards.
        const std::string value = argv[++i];
        constexpr long kMillisecondsLimit = 600000;
        // Both limits fit an int, so the casts below lose nothing.
        constexpr long kCountLimit = 1000000000;
        if (name == "--link") {
            command.link = value;
        } else if (name == "--device") {
            command.device = value;
        } else if (name == "--baud") {
            command.settings.baud = static_cast<int>(parseNumber(name, value, 50, 4000000));
        } else if (name == "--slave") {
            try {
                command.settings.addresses = zentravo::sim::parseSlaveList(value);
            } catch (const std::invalid_argument& problem) {
                throw BadOption("bad value for --slave: '" + value + "': " + problem.what() +
                                " (addresses 1 to 247, e.g. 1,2,3 or 1-4,7)");
            }
        } else if (name == "--stop-bits") {
            command.settings.stopBits = static_cast<int>(parseNumber(name, value, 1, 2));
            command.stopBitsGiven = true;
        } else if (name == "--tcp" || name == "--mbtcp") {
            if (command.listen) {
                throw BadOption("one of --tcp and --mbtcp, once");
            }
            try {
                command.listen = zentravo::sim::parseListenAddress(value);
            } catch (const std::invalid_argument& problem) {
                throw BadOption("bad value for " + name + ": '" + value + "': " + problem.what());
            }
            command.framing = name == "--mbtcp" ? zentravo::sim::TcpFraming::mbap : zentravo::sim::TcpFraming::rtu;
        } else if (name == "--object-at") {
            command.settings.slave.objectAt = static_cast<std::int32_t>(parseNumber(name, value, INT32_MIN, INT32_MAX));
        } else if (name == "--delay-ms") {
            faults.delayMs = static_cast<int>(parseNumber(name, value, 0, kMillisecondsLimit));
        } else if (name == "--crc-error-every") {
            faults.crcErrorEvery = static_cast<int>(parseNumber(name, value, 1, kCountLimit));
        } else if (name == "--drop-every") {
            faults.dropEvery = static_cast<int>(parseNumber(name, value, 1, kCountLimit));
        } else if (name == "--exception") {
            // Starts at 1 because 0 in the settings means that no exception is forced.
            command.settings.slave.forcedException = static_cast<std::uint8_t>(parseNumber(name, value, 1, 255));
        } else if (name == "--split-reply-ms") {
            // 0 is allowed and differs from leaving the option out: only a negative value turns
            // the split off.
            faults.splitReplyMs = static_cast<int>(parseNumber(name, value, 0, kMillisecondsLimit));
        } else if (name == "--late-every") {
            faults.lateEvery = static_cast<int>(parseNumber(name, value, 1, kCountLimit));
        } else if (name == "--late-ms") {
            faults.lateMs = static_cast<int>(parseNumber(name, value, 1, kMillisecondsLimit));
        } else if (name == "--hangup-after") {
            // 0 closes the line when the first request arrives.
            faults.hangupAfter = static_cast<int>(parseNumber(name, value, 0, kCountLimit));
        } else {
            throw BadOption("unknown option: " + name);
        }
    }
    // Either alone would be a fault that does nothing, or a lateness never used.
    if ((faults.lateEvery > 0) != (faults.lateMs > 0)) {
        // --late-every 3 alone leaves lateMs at 0, so one side of the comparison is true and the
        // other false.
        throw BadOption("--late-every and --late-ms go together");
    }
    if (command.link && command.device) {
        throw BadOption("--link is for the pseudo-terminal; it cannot be combined with --device");
    }
    if (command.listen) {
        if (command.link || command.device) {
            throw BadOption("--link and --device are for serial lines; they cannot be combined with --tcp or --mbtcp");
        }
        if (command.stopBitsGiven) {
            throw BadOption("--stop-bits is a serial line's; a TCP stream has none");
        }
        // The Server constructor refuses this as well, but its exception would end in status 1
        // without the usage text.
        if (command.framing == zentravo::sim::TcpFraming::mbap && faults.crcErrorEvery > 0) {
            throw BadOption("--crc-error-every: Modbus TCP has no CRC to spoil");
        }
    }
    return command;
}

// A symbolic link to the served path, removed on exit if it still points there.
class Symlink {
public:
    Symlink(std::string link, std::string target) : link_(std::move(link)), target_(std::move(target))
    {
        struct stat info {};
        // lstat looks at the link itself, so a link whose target is gone is found as well; stat
        // would report it as missing, and symlink() would then fail.
        if (::lstat(link_.c_str(), &info) == 0) {
            // Only a symbolic link is replaced. A regular file or directory at this path is left
            // alone and the start fails.
            if (!S_ISLNK(info.st_mode)) {
                throw std::runtime_error(link_ + " exists and is not a symbolic link");
            }
            ::unlink(link_.c_str());  // a stale link from an earlier run
        }
        if (::symlink(target_.c_str(), link_.c_str()) != 0) {
            throw std::runtime_error("cannot create the link " + link_ + ": " + std::strerror(errno));
        }
    }
    ~Symlink()
    {
        char buffer[PATH_MAX] = {};
        // readlink does not end the text with a zero, so the string is built from the returned
        // length.
        const ssize_t n = ::readlink(link_.c_str(), buffer, sizeof buffer - 1);
        // If another run has since pointed the link at its own line, the texts differ and the link
        // stays.
        if (n >= 0 && target_ == std::string(buffer, static_cast<std::size_t>(n))) {
            ::unlink(link_.c_str());
        }
    }
    Symlink(const Symlink&) = delete;
    Symlink& operator=(const Symlink&) = delete;

private:
    std::string link_;
    std::string target_;
};

// Takes SIGINT and SIGTERM on a thread of its own (they are blocked everywhere else) and stops
// the server, so the server needs no signal handler and no global.
class SignalWaiter {
public:
    // The thread keeps references to both arguments, so the server and the signal set must outlive
    // this object.
    SignalWaiter(zentravo::sim::Server& server, const sigset_t& signals)
        : thread_([&server, &signals] {
              int received = 0;
              // Relies on main() having blocked these signals: one that arrives before this call
              // stays pending and is taken here.
              sigwait(&signals, &received);
              server.stop();
          })
    {
    }
    // Releases the waiter if no signal came.
    ~SignalWaiter()
    {
        // Sent to this one thread, not to the process. As SIGTERM is blocked there, it waits until
        // sigwait takes it, even if the thread has not got that far yet. The thread then calls
        // stop() as for a real signal, which is why the server must still exist here.
        pthread_kill(thread_.native_handle(), SIGTERM);
        // A std::thread destroyed while joinable ends the program, so the join cannot be left out.
        thread_.join();
    }
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

private:
    std::thread thread_;
};

// Opens what the command line names and builds the server on it. Server can be neither copied nor
// moved, so each return creates it directly in the caller's variable. The link is handed back
// through the parameter because it has to last as long as the serving does; with TCP it stays
// empty.
zentravo::sim::Server makeServer(const CommandLine& command, std::optional<Symlink>& link, zentravo::sim::LogSink log)
{
    const ServerSettings& settings = command.settings;
    if (command.listen) {
        return zentravo::sim::Server(zentravo::sim::Listener::open(*command.listen, command.framing), settings, log);
    }
    zentravo::sim::Line line = command.device
                                   ? zentravo::sim::Line::openDevice(*command.device, settings.baud, settings.stopBits)
                                   : zentravo::sim::Line::openPty(settings.baud, settings.stopBits);
    if (command.link) {
        // Must come before the line is moved into the server, since it reads the line's path.
        link.emplace(*command.link, line.path());
    }
    return zentravo::sim::Server(std::move(line), settings, log);
}

int serve(const CommandLine& command, const sigset_t& stopSignals)
{
    zentravo::sim::LogSink log;
    if (command.log) {
        log = [](const std::string& text) { zentravo::console::err(text); };
    }
    // Declared before the server and so destroyed after it: the link is removed once the line is
    // closed. If building the server throws, the link is removed too.
    std::optional<Symlink> link;
    zentravo::sim::Server server = makeServer(command, link, log);
    zentravo::sim::Server::End end = zentravo::sim::Server::End::stopped;
    {
        // The inner block ends the waiter as soon as run() returns, while the server is still
        // there for its last stop().
        const SignalWaiter signals(server, stopSignals);
        // Printed only now, when the line or listener is already open, so a program that reads
        // this line can connect at once. With --link it is still the line's own path.
        zentravo::console::out(server.path());
        end = server.run();
    }

    switch (end) {
    case zentravo::sim::Server::End::stopped:
        return 0;
    // The hang-up was asked for on the command line, so it counts as success.
    case zentravo::sim::Server::End::hungUp:
        zentravo::console::err(std::string("zentravo-sim: ") + (command.listen ? "connection" : "line") +
                               " closed after " + std::to_string(command.settings.faults.hangupAfter) +
                               " requests (--hangup-after)");
        return 0;
    case zentravo::sim::Server::End::lineLost:
        break;
    }
    // Only a lost line gets here, the one end for which failure() has a text.
    zentravo::console::err("zentravo-sim: " + server.failure());
    return 1;
}

}  // namespace

// Exit status: 0 after a stop, a requested hang-up, --help or --version; 1 when opening or serving
// fails; 2 for a bad command line.
int main(int argc, char** argv)
{
    // Lives until main() returns, as the signal waiter's thread refers to it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    CommandLine command;
    try {
        Asked asked = Asked::serve;
        command = parse(argc, argv, asked);
        switch (asked) {
        case Asked::help:
            zentravo::console::out(kUsage);
            return 0;
        case Asked::version:
            zentravo::console::out(std::string("zentravo-sim ") + zentravo::version());
            return 0;
        case Asked::serve:
            break;
        }
    } catch (const BadOption& problem) {
        zentravo::console::err(std::string("zentravo-sim: ") + problem.what());
        zentravo::console::err(kUsage);
        return 2;
    }
    try {
        // Failures to open the line or listener, to create the link, or settings the server
        // refuses arrive below as exceptions. By then the link and the server have been destroyed
        // in order.
        return serve(command, stopSignals);
    } catch (const std::exception& error) {
        zentravo::console::err(std::string("zentravo-sim: ") + error.what());
        return 1;
    }
}
