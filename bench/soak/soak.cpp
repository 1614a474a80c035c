// Soak: clients polling simulated controllers through a mix of injected faults, for at least a
// given number of transactions. Each lane is one client on its own line, with its monitor
// polling back to back and its owner's thread sending motions in between, the line re-plugged
// between a controller that spoils a CRC now and then and drops a request now and then, one that
// answers with exceptions and one that answers as another slave. Every fault a simulator injects
// must come back as exactly one reported failure; nothing may hang.
//
// Two more lanes, one with length framing and one without, run a client's own transactions
// against a controller that answers a little slowly and every third reply late, late enough to
// land while the next transaction is under way. There every returned value is compared with what
// the simulated actuator holds at that register, and every late reply must come back as a
// timeout of its own transaction: no transaction may return another's data.
//
//   zentravo_soak [--transactions N] [--lanes L]
// Prints the counts and resident memory at start and end; exits 1 on a hang, a count that does
// not add up, or a wrong value.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "pty.h"
#include "zentravo/sim/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zentravo::sim::BackgroundSimulator;
using zentravo::sim::ServerSettings;

const std::string kPrefix = "Zentravo_p_rtu_Servo Error: ";
const std::string kMonitorError = "监控错误: ";

struct Totals {
    std::atomic<long> transactions{0};
    std::atomic<long> injected{0};
    std::atomic<long> motionFailures{0};
    std::atomic<long> motions{0};
    std::atomic<long> hangs{0};
    std::mutex mutex;
    std::map<std::string, long> injectedByKind;
    std::map<std::string, long> reportedByDetail;

    void inject(const std::string& kind)
    {
        ++injected;
        const std::lock_guard<std::mutex> lock(mutex);
        ++injectedByKind[kind];
    }
    void report(const std::string& detail)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++reportedByDetail[detail];
    }
};

// Counts the console lines as they are written, keeping none of them, so that resident memory
// shows the client's own and not a growing copy of its output.
class LineCounter : public std::streambuf {
public:
    std::size_t dataLines = 0;
    std::size_t monitorErrors = 0;
    std::map<std::string, long> monitorByDetail;

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char ch = traits_type::to_char_type(c);
            xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::streamsize i = 0; i < n; ++i) {
            if (text[i] != '\n') {
                line_.push_back(text[i]);
                continue;
            }
            if (line_.rfind(kMonitorError, 0) == 0) {
                ++monitorErrors;
                ++monitorByDetail[line_.substr(kMonitorError.size() + kPrefix.size())];
            } else if (line_.rfind("[实时数据]", 0) == 0) {
                ++dataLines;
            }
            line_.clear();
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::string line_;
};

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// A simulator whose log counts the faults it injects. `kind` names what every reply of it is,
// or empty when only the marked replies and drops are faults.
std::unique_ptr<BackgroundSimulator> countingSimulator(const ServerSettings& settings, Totals& totals,
                                                       const std::string& kind)
{
    return std::make_unique<BackgroundSimulator>(settings, [&totals, kind](const std::string& text) {
        const bool reply = text.find(" reply ") != std::string::npos;
        if (text.find("-- CRC spoiled") != std::string::npos) {
            totals.inject("spoiled CRC");
        } else if (text.find("-- dropped") != std::string::npos) {
            totals.inject("dropped request");
        } else if (!kind.empty() && reply) {
            totals.inject(kind);
        }
    });
}

// What the late-reply lanes count.
struct LateTotals {
    std::atomic<long> transactions{0};
    std::atomic<long> injected{0};  // late replies the simulators sent
    std::atomic<long> timedOut{0};  // transactions whose reply was late that timed out
    // A value not the register's, or a write reported done on another's reply.
    std::atomic<long> wrongValues{0};
    // Any other failure: an on-time transaction that failed, or a late one with another detail.
    std::atomic<long> otherFailures{0};
    std::mutex mutex;
    std::map<std::string, long> wrongByStep;
    std::map<std::string, long> otherByDetail;

    void wrong(const std::string& what)
    {
        ++wrongValues;
        const std::lock_guard<std::mutex> lock(mutex);
        ++wrongByStep[what];
    }
    void other(const std::string& detail)
    {
        ++otherFailures;
        const std::lock_guard<std::mutex> lock(mutex);
        ++otherByDetail[detail];
    }
};

// Runs a late-reply lane until the shared count of transactions reaches `target`. A motion
// closing slowly toward a target it never reaches keeps speed and current at known values
// (3 and 45) and the position a known function of time. The steps go round five shapes, read of
// two registers, of one, of one, write of seven, write of one; with every third reply late, each
// shape is in turn the late one and the one after it.
void lateLane(bool lengthFraming, long target, Totals& totals, LateTotals& late)
{
    constexpr int kTimeoutBaseMs = 200;
    constexpr int kDelayMs = 120;          // every reply: a late one lands before the next one's own
    constexpr int kAfterGivingUpMs = 100;  // inside the timeout base the client waits after a failure
    constexpr int kLateEvery = 3;
    constexpr int kSpeed = 3;
    constexpr int kForce = 90;
    constexpr std::int64_t kUnitsPerSecond = 10000 * kSpeed / 100;
    constexpr std::int32_t kFarTarget = 1000000;

    ServerSettings settings;
    settings.faults.delayMs = kDelayMs;
    settings.faults.lateEvery = kLateEvery;
    // The client gives up after 10 ms a byte asked for (2 with length framing, else 256) plus the
    // timeout base.
    settings.faults.lateMs = 10 * (lengthFraming ? 2 : 256) + kTimeoutBaseMs + kAfterGivingUpMs - kDelayMs;
    const auto sim = std::make_unique<BackgroundSimulator>(settings, [&late](const std::string& text) {
        if (text.find(" reply ") != std::string::npos && text.find("(--late-every)") != std::string::npos) {
            ++late.injected;
        }
    });
    Zentravo_p_rtu_Servo servo(sim->path(), 1, 115200, kTimeoutBaseMs / 1000.0);
    servo.setLengthFraming(lengthFraming);
    servo.setFrameObserver([&totals, &late](Zentravo_p_rtu_Servo::FrameDirection direction, const ModbusFrame&) {
        if (direction == Zentravo_p_rtu_Servo::FrameDirection::request) {
            ++totals.transactions;
            ++late.transactions;
        }
    });
    if (!servo.connect()) {
        throw std::runtime_error(std::string("late lane") + (lengthFraming ? ", framed" : "") + ": connect failed");
    }
    const Clock::time_point beforeStart = Clock::now();
    servo.moveTo(kFarTarget, kSpeed, kForce, 60, 60, true);  // reply 1, on time
    const Clock::time_point afterStart = Clock::now();
    const auto units = [](Clock::duration d) {
        return kUnitsPerSecond * std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1'000'000'000;
    };
    const char* const names[] = {"position", "speed", "current", "moveTo", "setSpeed"};
    for (long reply = 2; totals.transactions < target; ++reply) {
        const int shape = static_cast<int>((reply - 2) % 5);
        const bool isLate = reply % kLateEvery == 0;
        long long value = 0;
        std::string detail;
        const Clock::time_point called = Clock::now();
        try {
            switch (shape) {
            case 0:
                value = servo.readPosition();
                break;
            case 1:
                value = servo.readSpeed();
                break;
            case 2:
                value = servo.readCurrent();
                break;
            case 3:
                servo.moveTo(kFarTarget, kSpeed, kForce, 61, 62, false);  // loaded only: the motion goes on
                break;
            default:
                servo.setSpeed(kSpeed);
                break;
            }
        } catch (const std::runtime_error& error) {
            detail = std::string(error.what()).substr(kPrefix.size());
        }
        const Clock::time_point returned = Clock::now();
        const std::string step = std::string(names[shape]) + (isLate ? ", late" : "");
        if (isLate) {
            if (detail.empty()) {
                late.wrong(step + ": took another's reply");
            } else if (detail == "Read timeout (no data)") {
                ++late.timedOut;
            } else {
                late.other(step + ": " + detail);
            }
            continue;
        }
        if (!detail.empty()) {
            late.other(step + ": " + detail);
            continue;
        }
        const bool right = shape == 0   ? value >= units(called - afterStart) - 1 && value <= units(returned - beforeStart)
                           : shape == 1 ? value == kSpeed
                           : shape == 2 ? value == kForce / 2
                                        : true;
        if (!right) {
            late.wrong(step + ": " + std::to_string(value));
        }
    }
    // A last late reply goes out kAfterGivingUpMs after its transaction gave up; it is counted then.
    std::this_thread::sleep_for(std::chrono::milliseconds(kAfterGivingUpMs + 500));
    servo.disconnect();
}

// Runs one lane until the shared count of transactions reaches `target`.
void lane(int index, long target, Totals& totals)
{
    ServerSettings mixed;
    mixed.faults.crcErrorEvery = 17 + index;
    mixed.faults.dropEvery = 400 + 7 * index;
    ServerSettings exception;
    exception.slave.forcedException = 4;
    ServerSettings wrongSlave;
    wrongSlave.faults.wrongSlave = true;
    const std::unique_ptr<BackgroundSimulator> sims[] = {
        countingSimulator(mixed, totals, ""),
        countingSimulator(exception, totals, "exception reply"),
        countingSimulator(wrongSlave, totals, "other slave's reply"),
    };

    zt::Patch patch;
    patch.plug(sims[0]->path());
    Zentravo_p_rtu_Servo servo(patch.clientPath(), 1, 115200, 0.01);
    servo.setFrameObserver([&totals](Zentravo_p_rtu_Servo::FrameDirection direction, const ModbusFrame&) {
        if (direction == Zentravo_p_rtu_Servo::FrameDirection::request) {
            ++totals.transactions;
        }
    });
    if (!servo.connect()) {
        throw std::runtime_error("lane " + std::to_string(index) + ": connect failed");
    }
    // Phases: mostly the mixed controller, now and then one of the two that fail every reply.
    const int order[] = {0, 0, 1, 0, 0, 2};
    for (int phase = 0; totals.transactions < target; ++phase) {
        const int which = order[phase % 6];
        patch.plug(sims[which]->path());
        servo.startMonitoring(0.0);
        const Clock::time_point end = Clock::now() + (which == 0 ? 3000ms : 400ms);
        int k = 0;
        while (Clock::now() < end && totals.transactions < target) {
            ++totals.motions;
            try {
                servo.moveTo(k++ % 2 ? 0 : 9000, 50, 25, 60, 60, false);
            } catch (const std::runtime_error& error) {
                ++totals.motionFailures;
                totals.report(std::string(error.what()).substr(kPrefix.size()));
            }
            std::this_thread::sleep_for(100ms);
        }
        // Quiet between phases, so that no transaction straddles two controllers.
        const Clock::time_point stopAt = Clock::now();
        servo.stopMonitoring();
        if (Clock::now() - stopAt > 10s) {
            ++totals.hangs;
        }
    }
    servo.disconnect();
}

}  // namespace

int main(int argc, char** argv)
{
    long target = 10000;
    int lanes = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--transactions") {
            target = std::strtol(argv[i + 1], nullptr, 10);
        } else if (name == "--lanes") {
            lanes = static_cast<int>(std::strtol(argv[i + 1], nullptr, 10));
        } else {
            std::cerr << "usage: zentravo_soak [--transactions N] [--lanes L]\n";
            return 2;
        }
    }

    Totals totals;
    LateTotals late;
    const long rssStart = residentKiB();
    // Sampled once a tenth of the run is done, when every lane is set up: growth from there
    // to the end would be a leak per transaction.
    std::atomic<long> rssWarm{-1};
    const Clock::time_point start = Clock::now();
    LineCounter counter;
    {
        std::streambuf* const console = std::cout.rdbuf(&counter);
        // Progress must not stall: a lane stuck in a transaction would stop the count.
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            long last = -1;
            Clock::time_point lastChange = Clock::now();
            while (!done) {
                std::this_thread::sleep_for(500ms);
                const long now = totals.transactions;
                if (rssWarm < 0 && now >= target / 10) {
                    rssWarm = residentKiB();
                }
                if (now != last) {
                    last = now;
                    lastChange = Clock::now();
                } else if (Clock::now() - lastChange > 20s) {
                    ++totals.hangs;
                    std::cerr << "zentravo_soak: no transaction for 20 s at " << now << "\n";
                    std::_Exit(1);
                }
            }
        });
        std::vector<std::thread> threads;
        for (int i = 0; i < lanes; ++i) {
            threads.emplace_back([i, target, &totals] { lane(i, target, totals); });
        }
        for (const bool lengthFraming : {false, true}) {
            threads.emplace_back([lengthFraming, target, &totals, &late] { lateLane(lengthFraming, target, totals, late); });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        done = true;
        watchdog.join();
        std::cout.rdbuf(console);
    }
    const std::size_t monitorErrors = counter.monitorErrors;
    const std::size_t dataLines = counter.dataLines;
    const std::map<std::string, long>& monitorByDetail = counter.monitorByDetail;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long rssEnd = residentKiB();
    for (const auto& [detail, n] : monitorByDetail) {
        totals.reportedByDetail[detail] += n;
    }
    const long reported = static_cast<long>(monitorErrors) + totals.motionFailures;

    std::printf("lanes:                %d, and 2 of late replies\n", lanes);
    std::printf("seconds:              %.1f\n", seconds);
    std::printf("transactions:         %ld\n", totals.transactions.load());
    std::printf("motions:              %ld\n", totals.motions.load());
    std::printf("monitor data lines:   %zu\n", dataLines);
    std::printf("faults injected:      %ld\n", totals.injected.load());
    for (const auto& [kind, n] : totals.injectedByKind) {
        std::printf("  %-34s %ld\n", kind.c_str(), n);
    }
    std::printf("faults reported:      %ld (monitor %zu, motions %ld)\n", reported, monitorErrors,
                totals.motionFailures.load());
    for (const auto& [detail, n] : totals.reportedByDetail) {
        std::printf("  %-34s %ld\n", detail.c_str(), n);
    }
    std::printf("late-reply lanes:\n");
    std::printf("  transactions:       %ld\n", late.transactions.load());
    std::printf("  late replies:       %ld injected, %ld reported as timeouts\n", late.injected.load(),
                late.timedOut.load());
    std::printf("  wrong values:       %ld\n", late.wrongValues.load());
    for (const auto& [step, n] : late.wrongByStep) {
        std::printf("    %-44s %ld\n", step.c_str(), n);
    }
    std::printf("  other failures:     %ld\n", late.otherFailures.load());
    for (const auto& [detail, n] : late.otherByDetail) {
        std::printf("    %-44s %ld\n", detail.c_str(), n);
    }
    std::printf("hangs:                %ld\n", totals.hangs.load());
    std::printf("RSS KiB at start:     %ld\n", rssStart);
    std::printf("RSS KiB at 10%%:       %ld\n", rssWarm.load());
    std::printf("RSS KiB at end:       %ld\n", rssEnd);
    const bool lateAddsUp = late.wrongValues == 0 && late.otherFailures == 0 && late.timedOut == late.injected;
    return totals.hangs == 0 && reported == totals.injected && lateAddsUp ? 0 : 1;
}
