#include "commands.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "Zentravo_p_rtu_Servo.h"
#include "interrupt.h"
#include "recovery.h"
#include "trace.h"
#include "zentravo/console.h"

namespace zentravo::cli {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void fail(const std::string& message)
{
    zentravo::console::err("zentravo: " + message);
}

// Writes a line of the command's output. One that standard output did not take ends the
// command as a stop would: its reader has gone (141, as SIGPIPE would have), or the write
// failed otherwise (1); nothing written after it would be seen.
void say(const std::string& line, StopToken& stop)
{
    zentravo::console::out(line);
    checkOutput(stop);
}

std::string reading(std::int32_t position, int speed, int current)
{
    return "position " + std::to_string(position) + ", speed " + std::to_string(speed) + ", current " +
           std::to_string(current);
}

// The motion has settled once this many polls in a row report speed 0 at the same position.
constexpr int kStillPolls = 3;
constexpr std::chrono::milliseconds kSettlePollPause(100);

int waitForSettle(Zentravo_p_rtu_Servo& servo, Line& line, std::int32_t start, std::int32_t target,
                  double timeoutSeconds, StopToken& stop)
{
    const Clock::time_point deadline = Clock::now() + toDuration(timeoutSeconds);
    int still = 0;
    std::int32_t last = start;
    for (;;) {
        std::int32_t position = 0;
        int speed = 0;
        bool polled = false;
        try {
            if (line.reopen()) {
                line.run([&] { position = servo.readPosition(); });
                line.run([&] { speed = servo.readSpeed(); });
                polled = true;
            }
        } catch (const std::exception& error) {
            if (!line.lose(error)) {
                throw;
            }
        }
        // Where it is while the line is away is not known: the count starts again once it is back.
        if (!polled || speed != 0) {
            still = 0;
        } else if (still > 0 && position == last) {
            ++still;
        } else {
            still = 1;
        }
        if (polled) {
            last = position;
        }
        if (still >= kStillPolls) {
            break;
        }
        if (Clock::now() >= deadline) {
            fail("the motion did not settle within " + std::to_string(timeoutSeconds) + " s (" +
                 (line.lost() ? std::string("the line is lost") : "at " + std::to_string(last)) + ", target " +
                 std::to_string(target) + ")");
            return 1;
        }
        if (!stop.sleepUntil(Clock::now() + kSettlePollPause)) {
            return stop.exitStatus();
        }
    }
    int current = 0;
    line.run([&] { current = servo.readCurrent(); });
    const long long remaining = static_cast<long long>(target) - last;
    const long long travel = static_cast<long long>(target) - start;
    std::string stopped = "stopped at " + std::to_string(last);
    if (remaining == 0) {
        stopped += ", target reached";
    } else if ((remaining > 0) == (travel > 0)) {
        stopped += ", short of the target " + std::to_string(target) + " by " +
                   std::to_string(std::llabs(remaining)) + " (blocked, as by an object)";
    } else {
        stopped +=
            ", past the target " + std::to_string(target) + " by " + std::to_string(std::llabs(remaining));
    }
    say(stopped + "; current " + std::to_string(current), stop);
    return 0;
}

int move(Zentravo_p_rtu_Servo& servo, Line& line, const MoveArgs& args, StopToken& stop)
{
    std::int32_t start = 0;
    if (args.wait) {
        line.run([&] { start = servo.readPosition(); });
    }
    line.run([&] { servo.moveTo(args.position, args.speed, args.force, args.paramA, args.paramB, args.trigger); });
    // The client has written its trigger line.
    checkOutput(stop);
    if (!args.wait || stop.requested()) {
        return 0;
    }
    return waitForSettle(servo, line, start, args.position, args.waitTimeoutSeconds, stop);
}

int monitor(Zentravo_p_rtu_Servo& servo, Line& line, const MonitorArgs& args, StopToken& stop)
{
    if (args.csv) {
        say(csvHeader(), stop);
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
            if (next <= now) {
                next = now;
            } else if (!stop.sleepUntil(next)) {
                break;
            }
        }
        Sample sample;
        sample.seconds = secondsSince(start);
        bool polled = false;
        try {
            if (line.reopen()) {
                line.run([&] { sample.status = servo.readStatus(); });
                polled = true;
            }
        } catch (const std::exception& error) {
            if (!line.lose(error)) {
                fail(error.what());
            }
        }
        if (!polled) {
            ++failures;
            // A whole interval after the failure: a dead line fails at once or only after its
            // timeout, and neither may turn into back-to-back polls.
            next = Clock::now();
            continue;
        }
        say(args.csv ? csvLine(sample) : monitorLine(sample), stop);
    }
    return failures == 0 ? 0 : 1;
}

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

int runCommand(Zentravo_p_rtu_Servo& servo, Line& line, const Invocation& invocation, StopToken& stop)
{
    const RegisterArgs& registers = invocation.registers;
    switch (invocation.command) {
    case Command::move:
        return move(servo, line, invocation.move, stop);
    case Command::read: {
        zentravo::Status status;
        line.run([&] { status = servo.readStatus(); });
        say(reading(status.position, status.speed, status.current), stop);
        return 0;
    }
    case Command::monitor:
        return monitor(servo, line, invocation.monitor, stop);
    case Command::set:
        line.run([&] { set(servo, invocation.set); });
        return 0;
    case Command::trigger:
        line.run([&] { servo.triggerMotion(); });
        return 0;
    case Command::readRegister: {
        RegisterValues values;
        line.run([&] { values = servo.readHoldingRegisters(registers.first, registers.count); });
        for (std::size_t i = 0; i < values.size() && !stop.requested(); ++i) {
            say(registerLine(registers.first + static_cast<unsigned>(i), values[i]), stop);
        }
        return 0;
    }
    case Command::writeRegister:
        line.run([&] {
            if (registers.values.size() == 1) {
                servo.writeSingleRegister(registers.first, registers.values.front());
            } else {
                servo.writeMultipleRegisters(registers.first, registers.values);
            }
        });
        return 0;
    case Command::none:
        break;
    }
    return 2;
}

int connectAndRun(const Invocation& invocation, StopToken& stop)
{
    const Connection& connection = invocation.connection;
    const Clock::time_point started = Clock::now();
    try {
        Zentravo_p_rtu_Servo servo(connection.port, connection.slave, connection.baud, connection.timeoutSeconds);
        if (connection.trace) {
            servo.setFrameObserver([started](Zentravo_p_rtu_Servo::FrameDirection direction, const ModbusFrame& frame) {
                zentravo::console::err(traceLine(secondsSince(started),
                                                 direction == Zentravo_p_rtu_Servo::FrameDirection::request, frame));
            });
        }
        servo.setLengthFraming(connection.fast);
        if (!servo.connect()) {
            return 1;
        }
        Line line(servo, connection.retries, stop);
        return runCommand(servo, line, invocation, stop);
    } catch (const std::exception& error) {
        fail(error.what());
        return 1;
    }
}

}  // namespace

void checkOutput(StopToken& stop)
{
    if (std::cout.good()) {
        return;
    }
    if (standardOutputClosed()) {
        stop.request(kBrokenPipeStatus);
    } else if (stop.request(1)) {
        fail("cannot write to standard output");
    }
}

int execute(const Invocation& invocation, StopToken& stop)
{
    // The servo, and with it the port, is closed by now.
    const int status = connectAndRun(invocation, stop);
    return stop.requested() ? stop.exitStatus() : status;
}

}  // namespace zentravo::cli
