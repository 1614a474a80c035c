#pragma once
// The command line of the `zentravo` tool, parsed into what to do without touching a port.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/motion.h"
#include "zentravo/scan.h"
#include "zentravo/serial_transport.h"

namespace zentravo::cli {

struct Connection : app::LineOptions {
    std::vector<int> slaves = {app::kDefaultSlave};  // in the order named; several share the one line
    Parity parity = Parity::none;
    StopBits stopBits = StopBits::one;
    FrameSilence frameSilence = FrameSilence::fixed;
    bool fast = true;  // length framing; --silence-framing turns it off
    bool trace = false;
    bool quiet = false;  // without the client's own lines on standard output (the trigger line)
    int retries = 0;  // more attempts of a transaction whose reply failed
};

enum class Command { none, move, read, monitor, set, trigger, readRegister, writeRegister, scan };

struct MoveArgs {
    std::int32_t position = 0;
    int speed = zentravo::kDefaultSpeed;
    int force = zentravo::kDefaultForce;
    int paramA = zentravo::kDefaultParamA;
    int paramB = zentravo::kDefaultParamB;
    bool trigger = true;
    bool together = false;  // load every block untriggered, then start them all by one broadcast
    bool wait = false;
    double waitTimeoutSeconds = 30.0;
};

struct MonitorArgs {
    double intervalSeconds = 0.5;
    long long count = 0;  // 0: until interrupted
    bool csv = false;
};

enum class Field { position, speed, force, paramA, paramB };

struct SetArgs {
    Field field = Field::speed;
    std::int32_t value = 0;
};

struct RegisterArgs {
    std::uint16_t first = 0;
    int count = 1;          // read-register
    RegisterValues values;  // write-register
};

// 1-247: every address a controller may have.
std::vector<int> allSlaveAddresses();

// The library's scan plan (zentravo/scan.h) unless the command line says otherwise.
struct ScanArgs {
    std::vector<int> slaves = ScanPlan{}.slaves;
    std::vector<int> bauds = ScanPlan{}.bauds;
    std::vector<Parity> parities = ScanPlan{}.parities;
};

struct Invocation {
    Connection connection;
    Command command = Command::none;
    MoveArgs move;
    MonitorArgs monitor;
    SetArgs set;
    RegisterArgs registers;
    ScanArgs scan;
    // One JSON object a line on standard output instead of text (read, read-register, move --wait,
    // monitor, scan); the client's own lines are left out, as with --quiet.
    bool json = false;
};

enum class Outcome { run, help, version, bad };

struct Parsed {
    Outcome outcome = Outcome::bad;
    Invocation invocation;
    std::string problem;            // Outcome::bad: what was wrong
    std::vector<std::string> text;  // Outcome::help: the help; Outcome::bad: the usage to show
};

// The value of an environment variable, if it is set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// This process's environment.
std::optional<std::string> processEnvironment(const std::string& name);

// ZENTRAVO_PORT, ZENTRAVO_SLAVE and ZENTRAVO_BAUD from `environment`, when set and not empty, are
// the defaults of --port, --slave and --baud.
Parsed parse(int argc, const char* const* argv, const Environment& environment = processEnvironment);

// The serial line the connection asks for: its speed, parity and stop bits.
LineSettings lineSettings(const Connection& connection);

}  // namespace zentravo::cli
