#include "commands.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "Zentravo_p_rtu_Servo.h"
#include "interrupt.h"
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

int waitForSettle(Zentravo_p_rtu_Servo& servo, std::int32_t start, std::int32_t target, double timeoutSeconds,
                  StopToken& stop)
{
    const Clock::time_point deadline = Clock::now() + toDuration(timeoutSeconds);
    int still = 0;
    std::int32_t last = start;
    for (;;) {
        const std::int32_t position = servo.readPosition();
        const int speed = servo.readSpeed();
        if (speed != 0) {
            still = 0;
        } else if (still > 0 && position == last) {
            ++still;
        } else {
            still = 1;
        }
        last = position;
        if (still >= kStillPolls) {
            break;
        }
        if (Clock::now() >= deadline) {
            fail("the motion did not settle within " + std::to_string(timeoutSeconds) + " s (at " +
                 std::to_string(position) + ", target " + std::to_string(target) + ")");
            return 1;
        }
        if (!stop.sleepUntil(Clock::now() + kSettlePollPause)) {
            return stop.exitStatus();
        }
    }
    const int current = servo.readCurrent();
    const long long remaining = static_cast<long long>(target) - last;
    const long long travel = static_cast<long long>(target) - start;
    std::string line = "stopped at " + std::to_string(last);
    if (remaining == 0) {
        line += ", target reached";
    } else if ((remaining > 0) == (travel > 0)) {
        line += ", short of the target " + std::to_string(target) + " by " + std::to_string(std::llabs(remaining)) +
                " (blocked, as by an object)";
    } else {
        line += ", past the target " + std::to_string(target) + " by " + std::to_string(std::llabs(remaining));
    }
    say(line + "; current " + std::to_string(current), stop);
    return 0;
}

int move(Zentravo_p_rtu_Servo& servo, const MoveArgs& args, StopToken& stop)
{
    const std::int32_t start = args.wait ? servo.readPosition() : 0;
    servo.moveTo(args.position, args.speed, args.force, args.paramA, args.paramB, args.trigger);
    // The client has written its trigger line.
    checkOutput(stop);
    if (!args.wait || stop.requested()) {
        return 0;
    }
    return waitForSettle(servo, start, args.position, args.waitTimeoutSeconds, stop);
}

int monitor(Zentravo_p_rtu_Servo& servo, const MonitorArgs& args, StopToken& stop)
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
        try {
            sample.position = servo.readPosition();
            sample.speed = servo.readSpeed();
            sample.current = servo.readCurrent();
        } catch (const std::exception& error) {
            fail(error.what());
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

int runCommand(Zentravo_p_rtu_Servo& servo, const Invocation& invocation, StopToken& stop)
{
    const RegisterArgs& registers = invocation.registers;
    switch (invocation.command) {
    case Command::move:
        return move(servo, invocation.move, stop);
    case Command::read: {
        const std::int32_t position = servo.readPosition();
        const int speed = servo.readSpeed();
        const int current = servo.readCurrent();
        say(reading(position, speed, current), stop);
        return 0;
    }
    case Command::monitor:
        return monitor(servo, invocation.monitor, stop);
    case Command::set:
        set(servo, invocation.set);
        return 0;
    case Command::trigger:
        servo.triggerMotion();
        return 0;
    case Command::readRegister: {
        const RegisterValues values = servo.readHoldingRegisters(registers.first, registers.count);
        for (std::size_t i = 0; i < values.size() && !stop.requested(); ++i) {
            say(registerLine(registers.first + static_cast<unsigned>(i), values[i]), stop);
        }
        return 0;
    }
    case Command::writeRegister:
        if (registers.values.size() == 1) {
            servo.writeSingleRegister(registers.first, registers.values.front());
        } else {
            servo.writeMultipleRegisters(registers.first, registers.values);
        }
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
        return runCommand(servo, invocation, stop);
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
