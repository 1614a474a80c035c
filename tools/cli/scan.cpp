#include "scan.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "commands.h"
#include "json.h"
#include "progress.h"
#include "recovery.h"
#include "trace.h"
#include "zentravo/bus.h"
#include "zentravo/error.h"
#include "zentravo/transports.h"

namespace zentravo::cli {

namespace {

// "8N1": data bits, parity, stop bits, as the settings are written on a device's label.
std::string frameName(const LineSettings& line)
{
    const char parity = line.parity == Parity::even ? 'E' : line.parity == Parity::odd ? 'O' : 'N';
    return std::string("8") + parity + (line.stopBits == StopBits::two ? '2' : '1');
}

// The speeds one parity could not be set at, for the same reason.
struct Refusal {
    std::string reason;
    std::vector<int> bauds;
};

class Scanner {
public:
    Scanner(const Invocation& invocation, app::StopToken& stop)
        : connection_(invocation.connection),
          slaves_(invocation.scan.slaves),
          stop_(stop),
          json_(invocation.json),
          progress_(!connection_.trace)
    {
    }

    int run(const ScanArgs& args)
    {
        if (zentravo::isNetworkPortName(connection_.port)) {
            // Nothing of a serial line to vary: the addresses, once.
            if (!tryLine(LineSettings{}, connection_.port, false)) {
                return failed();
            }
        } else {
            for (const Parity parity : args.parities) {
                std::vector<Refusal> refusals;
                for (const int baud : args.bauds) {
                    LineSettings line = lineSettings(connection_);
                    line.baudRate = baud;
                    line.parity = parity;
                    if (!tryLine(line, std::to_string(baud) + ' ' + frameName(line), true, &refusals)) {
                        return failed();
                    }
                }
                // Once per parity and reason, with the speeds it held for.
                for (const Refusal& refusal : refusals) {
                    std::string speeds;
                    for (const int baud : refusal.bauds) {
                        speeds += (speeds.empty() ? "" : ", ") + std::to_string(baud);
                    }
                    LineSettings line = lineSettings(connection_);
                    line.parity = parity;
                    fail("cannot scan at " + frameName(line) + " on this line (" + speeds +
                         " bit/s): " + refusal.reason);
                }
            }
        }
        progress_.clear();
        if (stop_.requested()) {
            return stop_.exitStatus();
        }
        if (found_ == 0) {
            fail("no controller answered");
            return 1;
        }
        return 0;
    }

private:
    int failed()
    {
        progress_.clear();
        return stop_.requested() ? stop_.exitStatus() : 1;
    }

    // Asks every address on the line with `line` (a serial line's settings when `serial`). A
    // setting the line refuses is noted in `refusals` and passed over; false when the scan cannot
    // go on: the port cannot be used at all, or a stop was asked for.
    bool tryLine(const LineSettings& line, const std::string& label, bool serial,
                 std::vector<Refusal>* refusals = nullptr)
    {
        const std::shared_ptr<Bus> bus = Bus::open(connection_.port, line, connection_.timeoutSeconds);
        if (connection_.trace) {
            bus->setFrameObserver(traceObserver(started_));
        }
        // On for scan whatever the command line says (see the parser): a silent address then costs
        // the timeout base and 20 ms, not 2.56 s more.
        bus->setLengthFraming(connection_.fast);
        ConnectFailure failure;
        if (!bus->connect(failure)) {
            if (failure.code == Errc::setStateFailed && refusals != nullptr) {
                note(*refusals, failure.message, line.baudRate);
                return true;
            }
            progress_.clear();
            zentravo::console::err(failure.message);
            hintAfter(connection_.port, failure);
            return false;
        }
        Line recovery(*bus, recoveryOptions(connection_.retries, stop_));
        for (std::size_t i = 0; i < slaves_.size(); ++i) {
            if (stop_.requested()) {
                return false;
            }
            const int slave = slaves_[i];
            progress_.show("scanning " + label + ": slave " + std::to_string(slave) + ", " + std::to_string(i + 1) +
                           " of " + std::to_string(slaves_.size()) + "; " + std::to_string(found_) + " found");
            const std::string at = "slave " + std::to_string(slave) + " at " + label + ": ";
            JsonLine json;
            json.number("slave", slave);
            if (serial) {
                json.number("baud", line.baudRate).text("frame", frameName(line));
            }
            Zentravo_p_rtu_Servo servo(bus, slave);
            try {
                Status status;
                recovery.run([&] { status = servo.readStatus(); });
                report(at + "position " + std::to_string(status.position), json.number("position", status.position));
            } catch (const Error& error) {
                if (error.code() == Errc::modbusException) {
                    // Only a device there sends one: it is found, though its report block is not.
                    report(at + "found, but it answers the report block with Modbus exception " +
                               std::to_string(error.exceptionCode()),
                           json.number("exception", error.exceptionCode()));
                } else if (zentravo::lineFailure(error)) {
                    progress_.clear();
                    fail(error.what());
                    return false;
                }
                // Otherwise nothing there, at least not at this setting.
            }
        }
        return !stop_.requested();
    }

    void report(const std::string& line, const JsonLine& json)
    {
        progress_.clear();
        ++found_;
        say(json_ ? json.str() : line, stop_);
    }

    static void note(std::vector<Refusal>& refusals, const std::string& reason, int baud)
    {
        for (Refusal& refusal : refusals) {
            if (refusal.reason == reason) {
                refusal.bauds.push_back(baud);
                return;
            }
        }
        refusals.push_back({reason, {baud}});
    }

    const Connection& connection_;
    const std::vector<int>& slaves_;
    app::StopToken& stop_;
    const bool json_;
    Progress progress_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    int found_ = 0;
};

}  // namespace

int scan(const Invocation& invocation, app::StopToken& stop)
{
    try {
        return Scanner(invocation, stop).run(invocation.scan);
    } catch (const std::exception& error) {
        fail(errorText(error));
        return 1;
    }
}

}  // namespace zentravo::cli
