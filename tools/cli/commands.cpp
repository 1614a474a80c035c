/*
 * Carries out a parsed invocation and turns what happened into an exit status. Scans go to their
 * own function; for the rest, connectAndRun opens the bus, makes one client per slave on it,
 * connects through the first, wraps the bus in a Line and lets runCommand pick the command. The
 * transactions of the commands pass through Line::run, so its recovery covers them. A failure that
 * a command does not report itself travels up as an exception, which connectAndRun prints and
 * turns into 1. All share one StopToken: the loops look at it, failed output sets it, and its
 * status replaces the command's own at the end.
 */
#include "commands.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "interrupt.h"
#include "json.h"
#include "language.h"
#include "port_hint.h"
#include "progress.h"
#include "recovery.h"
#include "scan.h"
#include "trace.h"
#include "zentravo/bus.h"
#include "zentravo/console.h"
#include "zentravo/error.h"
#include "zentravo/motion.h"
#include "zentravo/transports.h"

namespace zentravo::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the system's time during a long run does not bend the
// result.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The cast to the clock's whole ticks has to be explicit, and it cuts off any fraction of a tick.
// It checks no range: seconds has to fit in the clock's duration.
Clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Seconds as a person writes them: 1.5, 30, 0.25.
std::string secondsText(double seconds)
{
    std::ostringstream text;
    // The stream's default format drops trailing zeros and keeps six significant digits;
    // std::to_string would give 30.000000 for 30.
    text << seconds;
    return text.str();
}

// The controllers named on the command line, on the one bus they share.
struct Controllers {
    std::shared_ptr<zentravo::Bus> bus;
    // Runs parallel to servos: index i means the same controller in both, which shown(), who() and
    // the loops over either one rely on.
    std::vector<int> slaves;
    std::vector<std::unique_ptr<Zentravo_p_rtu_Servo>> servos;
    // The client's own lines are Chinese; in English the tool writes its own instead.
    bool english = false;

    bool several() const { return slaves.size() > 1; }
    // The slave address to show in a line: only when there are several, so one controller's
    // lines stay as they have always been.
    int shown(std::size_t i) const { return several() ? slaves[i] : 0; }
    // A prefix ready to be joined to a message, "slave 2: " with its colon and space, or empty for
    // a single controller.
    std::string who(std::size_t i) const { return several() ? "slave " + std::to_string(slaves[i]) + ": " : ""; }
};

// Ends the command with a failure of controller i: its message names the slave when there are
// several.
[[noreturn]] void failFor(const Controllers& controllers, std::size_t i, const std::exception& error)
{
    // The text is made here because the original type is lost: what is thrown is a plain
    // runtime_error, so further up errorText just returns this message and does not describe the
    // error again.
    throw std::runtime_error(controllers.who(i) + errorText(error));
}

// Gives "slave 3" for one address and "slaves 1, 2, 5" for more, in the order named.
std::string slaveList(const std::vector<int>& slaves)
{
    std::string list = slaves.size() > 1 ? "slaves " : "slave ";
    for (std::size_t i = 0; i < slaves.size(); ++i) {
        list += (i == 0 ? "" : ", ") + std::to_string(slaves[i]);
    }
    return list;
}

// For a person. With target 9000 and a block at 4500 it reads "stopped at 4500, short of the
// target 9000 by 4500 (blocked, as by an object)", followed by the current.
std::string stoppedLine(const zentravo::SettleWatch& motion)
{
    const std::int32_t last = motion.position();
    const std::int32_t target = motion.target();
    // Widened before subtracting, as two 32-bit positions can lie further apart than 32 bits hold:
    // 2147483647 less -1 is 2147483648. The distance has no sign; the state below tells on which
    // side of the target it lies.
    const long long remaining = std::llabs(static_cast<long long>(target) - last);
    std::string stopped = "stopped at " + std::to_string(last);
    switch (motion.state()) {
    case zentravo::MotionState::reached:
        stopped += ", target reached";
        break;
    case zentravo::MotionState::moving:  // a settled motion never is
        break;
    case zentravo::MotionState::blocked:
        stopped += ", short of the target " + std::to_string(target) + " by " + std::to_string(remaining) +
                   " (blocked, as by an object)";
        break;
    case zentravo::MotionState::past:
        stopped += ", past the target " + std::to_string(target) + " by " + std::to_string(remaining);
        break;
    }
    return stopped + "; current " + std::to_string(motion.current());
}

// The same facts as stoppedLine, with the state by its name and no distance, which position and
// target already give. The slave is there even for a single controller, so each object has the
// same keys.
std::string stoppedJson(int slave, const zentravo::SettleWatch& motion)
{
    return JsonLine()
        .number("slave", slave)
        .number("position", motion.position())
        .number("target", motion.target())
        .number("current", motion.current())
        .text("result", zentravo::motionStateName(motion.state()))
        .str();
}

// Where the motions are while the tool waits: "position 4500, target 9000", or with several
// slaves "target 9000: slave 1 at 4500, slave 2 at 300".
std::string motionProgress(const Controllers& controllers, const std::vector<zentravo::SettleWatch>& motions,
                           std::int32_t target)
{
    if (!controllers.several()) {
        // Needs at least one motion; waitForSettle makes one for each start position.
        return "position " + std::to_string(motions.front().position()) + ", target " + std::to_string(target);
    }
    std::string text = "target " + std::to_string(target) + ":";
    for (std::size_t i = 0; i < motions.size(); ++i) {
        text += std::string(i == 0 ? " " : ", ") + "slave " + std::to_string(controllers.slaves[i]) + " at " +
                std::to_string(motions[i].position());
    }
    return text;
}

// Waits for every controller to settle (zentravo::waitUntilSettled), its polls through the
// line's recovery, and prints a line for each as it does. Returns kBlockedStatus when one
// stopped short of its target.
int waitForSettle(const Controllers& controllers, Line& line, const std::vector<std::int32_t>& starts,
                  const Invocation& invocation, app::StopToken& stop)
{
    const MoveArgs& args = invocation.move;
    const bool json = invocation.json;
    const std::int32_t target = args.position;
    // One watch for each start, in the order of the controllers, since poll and onSettled use the
    // same index for both. So starts has to hold one position per controller, read before the
    // motion began.
    std::vector<zentravo::SettleWatch> motions;
    for (const std::int32_t start : starts) {
        motions.emplace_back(start, target);
    }
    // The trace's lines would break into it.
    Progress progress(!invocation.connection.trace);
    // Borrowed pointers: controllers keeps the ownership and outlives the wait.
    std::vector<Zentravo_p_rtu_Servo*> servos;
    for (const auto& servo : controllers.servos) {
        servos.push_back(servo.get());
    }
    zentravo::SettleOptions options;
    options.timeout = toDuration(args.waitTimeoutSeconds);
    options.stop = &stop;
    // Gives a status when the read worked, and nothing when the line is not open again yet or has
    // just been lost, so the wait goes on without a reading. Any other failure leaves by
    // exception.
    options.poll = [&](std::size_t i) -> std::optional<zentravo::Status> {
        try {
            // The lines of a lost line and of its return start at the left.
            if (line.lost()) {
                progress.clear();
            }
            if (line.reopen()) {
                zentravo::Status status;
                line.run([&] { status = controllers.servos[i]->readStatus(); });
                return status;
            }
        } catch (const std::exception& error) {
            progress.clear();
            // When lose() does not take the failure as a lost line, waiting longer is no help:
            // failFor throws and the wait ends there. Otherwise a later poll tries reopen().
            if (!line.lose(error)) {
                failFor(controllers, i, error);
            }
        }
        return std::nullopt;
    };
    options.onSettled = [&](std::size_t i, const zentravo::SettleWatch& motion) {
        progress.clear();
        // If this line cannot be written, say() requests a stop on the same token that the wait
        // was given in options.stop.
        say(json ? stoppedJson(controllers.slaves[i], motion) : controllers.who(i) + stoppedLine(motion), stop);
    };
    options.onRound = [&](const std::vector<zentravo::SettleWatch>& now) {
        progress.show(motionProgress(controllers, now, target));
    };
    // The watches are moved into the wait; from here on their state is in result.motions.
    const zentravo::SettleResult result = zentravo::waitUntilSettled(servos, std::move(motions), options);
    switch (result.end) {
    case zentravo::WaitEnd::settled:
        return result.anyBlocked() ? kBlockedStatus : 0;
    case zentravo::WaitEnd::stopped:
        return stop.exitStatus();
    case zentravo::WaitEnd::timedOut:
        break;
    }
    progress.clear();
    for (std::size_t i = 0; i < result.motions.size(); ++i) {
        // The settled ones have had their line from onSettled. If slave 1 settled and slave 2 did
        // not, only slave 2 is named here.
        if (!result.motions[i].settled()) {
            fail(controllers.who(i) + "the motion did not settle within " + secondsText(args.waitTimeoutSeconds) +
                 " s (" +
                 (line.lost() ? std::string("the line is lost") : "at " + std::to_string(result.motions[i].position())) +
                 ", target " + std::to_string(target) + ")");
        }
    }
    return 1;
}

// Starts every controller with one broadcast, or none, leaving none loaded to start on a later
// broadcast (zentravo::startTogether). A stop is seen before it; the start itself is a few
// transactions and is not cut short, so that it never ends half loaded.
int startTogether(const Controllers& controllers, Line& line, const MoveArgs& args, bool json, app::StopToken& stop)
{
    if (stop.requested()) {
        return stop.exitStatus();
    }
    std::vector<Zentravo_p_rtu_Servo*> group;
    for (const auto& servo : controllers.servos) {
        group.push_back(servo.get());
    }
    // The values go in by position, so their order matters. Whether to trigger is not among them:
    // the start comes from the broadcast.
    const zentravo::MotionBlock motion{args.position, args.speed, args.force, args.paramA, args.paramB};
    try {
        // Each transaction of the group start is handed back to be run through the line, so that
        // its recovery applies to these as to any other command's.
        zentravo::startTogether(*controllers.bus, group, motion,
                                [&](const std::function<void()>& transaction) { line.run(transaction); });
    } catch (const zentravo::GroupStartError& error) {
        // The error carries a slave address, not an index, so the controller is looked up. If the
        // address matches none of them, only the closing line below is printed.
        for (std::size_t i = 0; i < controllers.slaves.size(); ++i) {
            if (controllers.slaves[i] == error.slave()) {
                fail(controllers.who(i) + zentravo::describe(error.cause()));
            }
        }
        const std::string aftermath = error.aftermath();
        fail("no motion started" + (aftermath.empty() ? "" : "; " + aftermath));
        // Returned rather than thrown, as the failure is already printed and connectAndRun would
        // print it a second time.
        return 1;
    }
    if (json) {
        say(JsonLine()
                .text("started", "together")
                .numbers("slaves", controllers.slaves)
                .number("target", args.position)
                .number("speed", args.speed)
                .number("force", args.force)
                .str(),
            stop);
        return 0;
    }
    say("started together by one broadcast of the trigger word: " + slaveList(controllers.slaves) +
            " to position " + std::to_string(args.position) + ", speed " + std::to_string(args.speed) +
            "%, force " + std::to_string(args.force) + "%",
        stop);
    return 0;
}

// Runs in a fixed order: read where each controller stands, start the motion, then wait. Without
// `wait` the start positions are not needed and that round of reads is skipped.
int move(const Controllers& controllers, Line& line, const Invocation& invocation, app::StopToken& stop)
{
    const MoveArgs& args = invocation.move;
    std::vector<std::int32_t> starts;
    // This has to come before the start: read afterwards, a position could already be some way
    // along the motion, and the settle watch would begin from a wrong start.
    if (args.wait) {
        for (std::size_t i = 0; i < controllers.servos.size(); ++i) {
            try {
                // The position is appended only once the read has returned, so an attempt that
                // throws in it adds nothing and starts stays in step with the controllers.
                line.run([&] { starts.push_back(controllers.servos[i]->readPosition()); });
            } catch (const std::exception& error) {
                // Ends the command before any motion has been sent, so one controller that cannot
                // be read keeps them all from starting.
                failFor(controllers, i, error);
            }
        }
    }
    if (args.together) {
        const int started = startTogether(controllers, line, args, invocation.json, stop);
        // Covers a failed start, already reported, as well as a stop seen before it; neither has a
        // motion to wait for.
        if (started != 0) {
            return started;
        }
    } else {
        // This branch starts the first controller only; several have to come with `together`.
        Zentravo_p_rtu_Servo& servo = *controllers.servos.front();
        line.run([&] { servo.moveTo(args.position, args.speed, args.force, args.paramA, args.paramB, args.trigger); });
        // An untriggered block is loaded but starts nothing, so there is no start to announce. In
        // English the client's own line is dropped by the handler set in connectAndRun, and this
        // one takes its place.
        if (controllers.english && args.trigger) {
            say("motion started to position " + std::to_string(args.position) + ", speed " +
                    std::to_string(args.speed) + "%, force " + std::to_string(args.force) + "%",
                stop);
        }
        // The client has written its trigger line.
        checkOutput(stop);
    }
    if (!args.wait || stop.requested()) {
        // After a stop this 0 does not reach the shell: execute puts the stop's status in its
        // place.
        return 0;
    }
    return waitForSettle(controllers, line, starts, invocation, stop);
}

// Each controller in turn. With several, one that fails is reported and the others are still
// read; a lost line ends it.
int read(const Controllers& controllers, Line& line, bool json, app::StopToken& stop)
{
    int status = 0;
    for (std::size_t i = 0; i < controllers.servos.size() && !stop.requested(); ++i) {
        zentravo::Status reading;
        try {
            line.run([&] { reading = controllers.servos[i]->readStatus(); });
        } catch (const std::exception& error) {
            // With slaves 1, 2 and 3 where only 2 gives an error that is not the line's, 1 and 3
            // are printed, 2 is reported and the status is 1. A line failure would meet the others
            // as well, so it ends the command.
            if (!controllers.several() || zentravo::lineFailure(error)) {
                failFor(controllers, i, error);
            }
            fail(controllers.who(i) + errorText(error));
            status = 1;
            continue;
        }
        say(json ? statusJson(reading, controllers.slaves[i]) : readLine(reading, controllers.shown(i)), stop);
    }
    return status;
}

// The count is of rounds, not of lines: failed rounds use it up too. With a count of 3, one
// controller and one failed poll, two samples are printed and the status is 1.
int monitor(const Controllers& controllers, Line& line, const MonitorArgs& args, bool json, app::StopToken& stop)
{
    if (args.csv) {
        say(csvHeader(controllers.several()), stop);
    }
    const Clock::duration interval = toDuration(args.intervalSeconds);
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    long long failures = 0;
    for (long long n = 0; (args.count == 0 || n < args.count) && !stop.requested(); ++n) {
        if (n > 0) {
            // Good polls keep to the interval from start to start; a late one does not cause a
            // burst.
            next += interval;
            const Clock::time_point now = Clock::now();
            // With an interval of 0.5 s, a round from 0 to 0.2 is followed by one at 0.5. If the
            // round lasts until 1.3, the next starts at once and the one after is due at 1.8; the
            // missed times are dropped.
            if (next <= now) {
                next = now;
            } else if (!stop.sleepUntil(next)) {
                break;
            }
        }
        // A poll reads each controller in turn; it has failed when any of them did.
        bool failed = false;
        for (std::size_t i = 0; i < controllers.servos.size() && !stop.requested(); ++i) {
            Sample sample;
            // Taken before the line is reopened and read, so it marks when the poll began, not
            // when the reply came.
            sample.seconds = secondsSince(start);
            sample.slave = controllers.shown(i);
            bool polled = false;
            try {
                if (line.reopen()) {
                    line.run([&] { sample.status = controllers.servos[i]->readStatus(); });
                    // Reached only when the read returned. A line that did not reopen and a read
                    // that threw both leave it false.
                    polled = true;
                }
            } catch (const std::exception& error) {
                // Unlike the wait of a move, monitoring goes on after a failure that is not a lost
                // line: it is reported and the next controller has its turn.
                if (!line.lose(error)) {
                    fail(controllers.who(i) + errorText(error));
                }
            }
            if (!polled) {
                failed = true;
                // The others are not reached either while the line is away.
                if (line.away()) {
                    break;
                }
                continue;
            }
            say(json        ? sampleJson(sample.seconds, sample.status, controllers.slaves[i])
                : args.csv ? csvLine(sample)
                           : monitorLine(sample),
                stop);
        }
        if (failed) {
            // Once for the round, however many controllers failed in it.
            ++failures;
            // A whole interval after the failure: a dead line fails at once or only after its
            // timeout, and neither may turn into back-to-back polls.
            next = Clock::now();
        }
    }
    return failures == 0 ? 0 : 1;
}

// Returns nothing because a setter's failure comes out as an exception, through the line and up to
// connectAndRun. The value is passed on as given; no range is checked here.
void set(Zentravo_p_rtu_Servo& servo, const SetArgs& args)
{
    switch (args.field) {
    case Field::position:
        servo.setTargetPosition(args.value);
        break;
    case Field::speed:
        servo.setSpeed(args.value);
        break;
    case Field::force:
        servo.setForce(args.value);
        break;
    case Field::paramA:
        servo.setMotionParamA(args.value);
        break;
    case Field::paramB:
        servo.setMotionParamB(args.value);
        break;
    }
}

// The status is 0 once a set, trigger or register transaction has returned; move, read and monitor
// work out their own.
int runCommand(const Controllers& controllers, Line& line, const Invocation& invocation, app::StopToken& stop)
{
    const RegisterArgs& registers = invocation.registers;
    // The commands below take one controller: the parser has refused several.
    Zentravo_p_rtu_Servo& servo = *controllers.servos.front();
    switch (invocation.command) {
    case Command::move:
        return move(controllers, line, invocation, stop);
    case Command::read:
        return read(controllers, line, invocation.json, stop);
    case Command::monitor:
        return monitor(controllers, line, invocation.monitor, invocation.json, stop);
    case Command::set:
        line.run([&] { set(servo, invocation.set); });
        return 0;
    case Command::trigger:
        line.run([&] { servo.triggerMotion(); });
        return 0;
    case Command::readRegister: {
        RegisterValues values;
        // The transaction only fills values and the printing waits until it is over, so another
        // attempt cannot print a register twice.
        line.run([&] { values = servo.readHoldingRegisters(registers.first, registers.count); });
        for (std::size_t i = 0; i < values.size() && !stop.requested(); ++i) {
            // The address of each value counts up from the first: with first at 100, the third
            // value is register 102.
            const unsigned reg = registers.first + static_cast<unsigned>(i);
            say(invocation.json ? registerJson(reg, values[i]) : registerLine(reg, values[i]), stop);
        }
        return 0;
    }
    case Command::writeRegister:
        line.run([&] {
            // One value goes out as a single-register write and any other number as a multiple
            // write, so the length of the list picks the request.
            if (registers.values.size() == 1) {
                servo.writeSingleRegister(registers.first, registers.values.front());
            } else {
                servo.writeMultipleRegisters(registers.first, registers.values);
            }
        });
        return 0;
    // A scan does not come this way, as execute has sent it to its own function; with no command
    // there is nothing to run. Both would end in status 2.
    case Command::scan:
    case Command::none:
        break;
    }
    return 2;
}

int connectAndRun(const Invocation& invocation, app::StopToken& stop)
{
    const Connection& connection = invocation.connection;
    // Taken before the bus is opened, so the trace's zero lies ahead of everything done on the
    // port.
    const Clock::time_point started = Clock::now();
    try {
        Controllers controllers;
        controllers.bus = zentravo::Bus::open(connection.port, lineSettings(connection), connection.timeoutSeconds);
        // Set before connect() below, so the observer is in place from the first use of the line.
        if (connection.trace) {
            controllers.bus->setFrameObserver(traceObserver(started));
        }
        controllers.bus->setLengthFraming(connection.fast);
        controllers.slaves = connection.slaves;
        const bool clientLines = !connection.quiet && !invocation.json;
        // Also false when the client's lines are turned off, so with quiet or JSON output move
        // leaves out its English line as well.
        controllers.english = clientLines && app::messageLanguage() == app::Language::english;
        for (const int slave : connection.slaves) {
            controllers.servos.push_back(std::make_unique<Zentravo_p_rtu_Servo>(controllers.bus, slave));
            if (!clientLines || controllers.english) {
                // Drops the client's ordinary lines but still passes on its errors, so a failed
                // connect is explained even with quiet or JSON output.
                controllers.servos.back()->setOutput([](zentravo::Channel channel, const std::string& text) {
                    if (channel == zentravo::Channel::err) {
                        zentravo::consoleLine(channel, text);
                    }
                });
            }
        }
        // The client's connect, which prints why it failed; then what that means here.
        if (!controllers.servos.front()->connect()) {
            hintAfter(connection.port, controllers.bus->lastConnectFailure());
            return 1;
        }
        // Made only after the connect has succeeded, and declared after controllers so that it is
        // destroyed before the bus it refers to.
        Line line(*controllers.bus, recoveryOptions(connection.retries, stop));
        return runCommand(controllers, line, invocation, stop);
    } catch (const std::exception& error) {
        // By now the controllers have been destroyed by the unwinding, so the message comes after
        // their cleanup.
        fail(errorText(error));
        return 1;
    }
}

}  // namespace

void fail(const std::string& message)
{
    zentravo::console::err("zentravo: " + message);
}

// The library's own errors are worded by describe(); anything else gives its what(), as does the
// runtime_error from failFor, whose text is already complete.
std::string errorText(const std::exception& failure)
{
    const auto* error = dynamic_cast<const zentravo::Error*>(&failure);
    return error != nullptr ? zentravo::describe(*error) : failure.what();
}

// Prints nothing for a network port name, nor when connectHint finds nothing to add; the client's
// own message then stands alone.
void hintAfter(const std::string& portName, const ConnectFailure& failure)
{
    if (zentravo::isNetworkPortName(portName)) {
        return;
    }
    const std::string hint = connectHint(portName, failure);
    if (!hint.empty()) {
        fail(hint);
    }
}

// Checks the output after every line, so a long read or monitor ends at the first line that cannot
// be written. It does not throw: callers learn of it through the token.
void say(const std::string& line, app::StopToken& stop)
{
    zentravo::console::out(line);
    checkOutput(stop);
}

// A reader that has gone away, as in a pipe to head, ends the tool without a message and with the
// broken-pipe status; any other failure is reported with status 1. The stream stays failed, so
// later calls come here again, and the message depends on what request(1) returns.
void checkOutput(app::StopToken& stop)
{
    if (std::cout.good()) {
        return;
    }
    if (app::standardOutputClosed()) {
        stop.request(app::kBrokenPipeStatus);
    } else if (stop.request(1)) {
        fail("cannot write to standard output");
    }
}

int execute(const Invocation& invocation, app::StopToken& stop)
{
    // The bus, and with it the port, is closed by now.
    const int status =
        invocation.command == Command::scan ? scan(invocation, stop) : connectAndRun(invocation, stop);
    // A requested stop wins over the command's own status. That is why move can return 0 after a
    // stop, and why a failed write to standard output still shows in the exit status.
    return stop.requested() ? stop.exitStatus() : status;
}

}  // namespace zentravo::cli
