/*
 * Runs the library's scan with the settings of the command line and turns its callbacks into
 * output. Controllers found go to standard output as text or JSON, while progress and failures go
 * to standard error. The outcome then decides the exit status, with a stop request ahead of the
 * scan's own result.
 */
#include "scan.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <string>

#include "commands.h"
#include "json.h"
#include "progress.h"
#include "trace.h"
#include "zentravo/console.h"
#include "zentravo/scan.h"

namespace zentravo::cli {

namespace {

// The library's scan (zentravo/scan.h), told as the tool tells it: a line for each controller
// found, a progress line on a terminal, and why a setting or the port could not be used.
class Scanner {
public:
    // The connection is kept by reference, so the invocation must outlive the scanner. A trace
    // turns the progress line off.
    Scanner(const Invocation& invocation, app::StopToken& stop)
        : connection_(invocation.connection), stop_(stop), json_(invocation.json), progress_(!connection_.trace)
    {
    }

    int run(const ScanArgs& args)
    {
        ScanPlan plan;
        plan.port = connection_.port;
        plan.slaves = args.slaves;
        plan.bauds = args.bauds;
        plan.parities = args.parities;
        plan.line = lineSettings(connection_);
        plan.timeoutSeconds = connection_.timeoutSeconds;
        // On for scan whatever the command line says (see the parser).
        plan.lengthFraming = connection_.fast;
        plan.retries = connection_.retries;
        if (connection_.trace) {
            // The trace gets the scanner's construction as its starting time, not the moment of
            // the first frame.
            plan.frameObserver = traceObserver(started_);
        }
        ScanListener listener;
        listener.progress = [this](const ScanProgress& p) {
            progress_.show("scanning " + settingName(p.setting, connection_.port) + ": slave " +
                           std::to_string(p.slave) + ", " + std::to_string(p.index) + " of " +
                           std::to_string(p.count) + "; " + std::to_string(p.found) + " found");
        };
        listener.found = [this](const ScanFound& found) { report(found); };
        // A refusal is only reported here and does not set the exit status by itself. The speeds
        // it covers are joined into one line, such as "9600, 19200 bit/s".
        listener.refused = [](const ScanRefusal& refusal) {
            std::string speeds;
            for (const int baud : refusal.bauds) {
                speeds += (speeds.empty() ? "" : ", ") + std::to_string(baud);
            }
            fail("cannot scan at " + frameName(refusal.line) + " on this line (" + speeds +
                 " bit/s): " + refusal.reason);
        };
        const ScanResult result = zentravo::scan(plan, listener, stop_);
        // Takes the progress line away before a failure is written to the same stream.
        progress_.clear();
        if (result.portFailure) {
            // This message goes out as it is, without the prefix that fail() adds, and the hint
            // follows on its own line.
            zentravo::console::err(result.portFailure->message);
            hintAfter(connection_.port, *result.portFailure);
        } else if (result.lineFailure) {
            fail(result.lineFailure->what());
        }
        // Tested first, so a scan cut short returns the stop's status even if it also failed or
        // had found nothing yet. A result line that standard output did not take ends here too, as
        // say() makes it a stop request.
        if (stop_.requested()) {
            return stop_.exitStatus();
        }
        if (result.portFailure || result.lineFailure) {
            return 1;
        }
        if (result.found.empty()) {
            fail("no controller answered");
            return 1;
        }
        return 0;
    }

private:
    void report(const ScanFound& found)
    {
        // Standard output may be the same terminal, where the result would otherwise start at the
        // end of the progress text.
        progress_.clear();
        const std::string at =
            "slave " + std::to_string(found.slave) + " at " + settingName(found.setting, connection_.port) + ": ";
        JsonLine json;
        json.number("slave", found.slave);
        // Speed and frame are left out of the JSON when the setting is not a serial one.
        if (found.setting.serial) {
            json.number("baud", found.setting.line.baudRate).text("frame", frameName(found.setting.line));
        }
        // The line has either a position or an exception, never both: slave 3 answering with
        // exception 2 on a setting that is not serial gives {"slave":3,"exception":2}.
        if (found.status) {
            json.number("position", found.status->position);
            say(json_ ? json.str() : at + "position " + std::to_string(found.status->position), stop_);
        } else {
            // Only a device there sends one: it is found, though its report block is not.
            json.number("exception", found.exceptionCode);
            say(json_ ? json.str()
                      : at + "found, but it answers the report block with Modbus exception " +
                            std::to_string(found.exceptionCode),
                stop_);
        }
    }

    const Connection& connection_;
    app::StopToken& stop_;
    const bool json_;
    Progress progress_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

// An exception from the scan becomes one line and status 1. The scanner is destroyed before the
// handler runs, so its progress line is already cleared when that line is written.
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
