// A sweep of a multi-drop line: the report block (4 registers from 0x0418) of each of 8
// controllers, slaves 1-8, one after the other on one pseudo-terminal paced at 115200 bit/s both
// ways.
// This client (one bus, length framing, readStatus on each of 8 clients sharing it) against
// libmodbus (modbus_set_slave per request, modbus_read_registers) on the same simulator, a raw
// exchange keeping the same silence between a reply and the next request, and the line's
// wire-time floor: for each frame silence of LineSettings (fixed, characters, none). Beside them,
// what the kernel itself costs per transaction, measured in the same rounds: a byte's round trip
// through a pseudo-terminal between two threads, and how late a thread wakes from a timer.

#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "bench_common.h"
#include "bench_ops.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/registers.h"
#include "zentravo/sim/server.h"

namespace rtu = zentravo::rtu;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBaud = 115200;
constexpr int kSlaves = 8;  // slaves 1-8
constexpr std::uint16_t kFirst = zentravo::registers::kReportBlock;
constexpr std::uint16_t kCount = zentravo::registers::kReportBlockSize;
constexpr std::size_t kRequestBytes = 8;
constexpr std::size_t kReplyBytes = 5 + 2 * kCount;
const zentravo::FrameSilence kRules[] = {zentravo::FrameSilence::fixed, zentravo::FrameSilence::characters,
                                         zentravo::FrameSilence::none};

const char* ruleName(zentravo::FrameSilence rule)
{
    switch (rule) {
    case zentravo::FrameSilence::fixed:
        return "fixed";
    case zentravo::FrameSilence::characters:
        return "characters";
    case zentravo::FrameSilence::none:
        return "none";
    }
    return "?";
}

// The silence in ms the rule keeps at this line's speed.
double silenceMs(zentravo::FrameSilence rule)
{
    return std::chrono::duration<double, std::milli>(rtu::frameSilence(kBaud, rule)).count();
}
// Idle time before each sweep, untimed: longer than the silence, so that no master's first
// request of a sweep waits for the last reply of the sweep before.
constexpr std::chrono::milliseconds kGap(3);

double byteMs(std::size_t bytes)
{
    return static_cast<double>(bytes) * 10.0 / kBaud * 1000.0;
}

struct Options {
    int sweeps = 600;  // per master
    int rounds = 10;   // the masters take turns this many times, against drift
};

Options parse(int argc, char** argv)
{
    Options options;
    bench::CommandLine line("usage: zentravo_bench_sweep [--smoke] [--sweeps N] [--rounds N]\n");
    line.flag("--smoke", [&] {
        options.sweeps = 10;
        options.rounds = 2;
    });
    line.number("--sweeps", 1, 1e6, [&](double v) { options.sweeps = static_cast<int>(v); });
    line.number("--rounds", 1, 1000, [&](double v) { options.rounds = static_cast<int>(v); });
    line.parse(argc, argv);
    return options;
}

class Master {
public:
    virtual ~Master() = default;
    virtual std::string name() const = 0;
    virtual void open(const std::string& path) = 0;
    virtual void close() = 0;
    // One read of the report block of each slave in turn; throws on any failure.
    virtual void sweep() = 0;
};

class ZentravoMaster : public Master {
public:
    explicit ZentravoMaster(zentravo::FrameSilence rule) : rule_(rule) {}
    std::string name() const override { return std::string("zentravo, silence ") + ruleName(rule_); }
    void open(const std::string& path) override
    {
        zentravo::LineSettings line;
        line.baudRate = kBaud;
        line.frameSilence = rule_;
        bus_ = zentravo::Bus::serial(path, line, 1.0);
        bus_->setLengthFraming(true);
        if (!bus_->connect()) {
            throw std::runtime_error(bus_->lastConnectFailure().message);
        }
        for (int slave = 1; slave <= kSlaves; ++slave) {
            clients_.push_back(std::make_unique<Zentravo_p_rtu_Servo>(bus_, slave));
        }
    }
    void close() override
    {
        clients_.clear();
        bus_.reset();
    }
    void sweep() override
    {
        for (const auto& client : clients_) {
            sink_ += client->readStatus().position;
        }
    }

private:
    zentravo::FrameSilence rule_;
    std::shared_ptr<zentravo::Bus> bus_;
    std::vector<std::unique_ptr<Zentravo_p_rtu_Servo>> clients_;
    long long sink_ = 0;
};

class LibmodbusMaster : public Master {
public:
    ~LibmodbusMaster() override { close(); }
    std::string name() const override { return std::string("libmodbus ") + LIBMODBUS_VERSION_STRING; }
    void open(const std::string& path) override
    {
        ctx_ = modbus_new_rtu(path.c_str(), kBaud, 'N', 8, 1);
        if (ctx_ == nullptr || modbus_connect(ctx_) != 0) {
            const std::string reason = modbus_strerror(errno);
            close();
            throw std::runtime_error("libmodbus cannot connect to " + path + ": " + reason);
        }
    }
    void close() override
    {
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
            ctx_ = nullptr;
        }
    }
    void sweep() override
    {
        std::uint16_t regs[kCount] = {};
        for (int slave = 1; slave <= kSlaves; ++slave) {
            if (modbus_set_slave(ctx_, slave) != 0 ||
                modbus_read_registers(ctx_, kFirst, kCount, regs) != int{kCount}) {
                throw std::runtime_error("libmodbus, slave " + std::to_string(slave) + ": " + modbus_strerror(errno));
            }
        }
    }

private:
    modbus_t* ctx_ = nullptr;
};

// Sleeps until a time of the steady clock (CLOCK_MONOTONIC) on a timerfd, which wakes without
// the thread's timer slack.
class TimerSleep {
public:
    TimerSleep() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC))
    {
        if (fd_ < 0) {
            throw std::runtime_error("no timerfd");
        }
    }
    ~TimerSleep() { ::close(fd_); }
    TimerSleep(const TimerSleep&) = delete;
    TimerSleep& operator=(const TimerSleep&) = delete;

    void until(Clock::time_point at)
    {
        const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        std::uint64_t fired = 0;
        if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0 || ::read(fd_, &fired, sizeof fired) < 0) {
            throw std::runtime_error("timerfd failed");
        }
    }

private:
    int fd_;
};

// The least a master can do: write each request, read exactly its reply's length, check the
// CRC and the address; and keep the silence of `rule` after each reply before the next request,
// on a timer that wakes without the timer slack, as the client does.
class RawMaster : public Master {
public:
    explicit RawMaster(zentravo::FrameSilence rule) : rule_(rule)
    {
        for (int slave = 1; slave <= kSlaves; ++slave) {
            requests_.push_back(rtu::buildReadHoldingRegisters(slave, kFirst, kCount));
        }
    }
    std::string name() const override { return std::string("raw exchange, silence ") + ruleName(rule_); }
    void open(const std::string& path) override { line_.open(path); }
    void close() override { line_.close(); }
    void sweep() override
    {
        const auto silence = std::chrono::duration_cast<Clock::duration>(rtu::frameSilence(kBaud, rule_));
        Clock::time_point lineFreeAt{};
        for (std::size_t s = 0; s < requests_.size(); ++s) {
            if (Clock::now() < lineFreeAt) {
                sleep_.until(lineFreeAt);
            }
            line_.exchange(requests_[s], kReplyBytes);
            lineFreeAt = Clock::now() + silence;
        }
    }

private:
    zentravo::FrameSilence rule_;
    std::vector<ModbusFrame> requests_;
    bench::RawLine line_;
    TimerSleep sleep_;
};

// What the kernel costs a transaction on this line whatever the master: a byte written to one
// end of a pseudo-terminal, echoed by a thread waiting on the other, read back (each request and
// each reply's last byte makes one such hop, with a wake-up); and how late a thread wakes from a
// timer that has no slack (the simulator's wait for the reply's last byte, a master's for the
// silence).
class KernelProbe {
public:
    KernelProbe()
    {
        far_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (far_ < 0 || ::grantpt(far_) != 0 || ::unlockpt(far_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        near_ = ::open(::ptsname(far_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (near_ < 0 || ::tcgetattr(near_, &tio) != 0) {
            throw std::runtime_error("cannot open the pseudo-terminal");
        }
        ::cfmakeraw(&tio);
        ::tcsetattr(near_, TCSANOW, &tio);
        echo_ = std::thread([this] {
            // Ends when the other end closes: the read then fails.
            std::uint8_t byte = 0;
            while (::read(far_, &byte, 1) == 1 && ::write(far_, &byte, 1) == 1) {
            }
        });
    }
    ~KernelProbe()
    {
        ::close(near_);
        echo_.join();
        ::close(far_);
    }
    KernelProbe(const KernelProbe&) = delete;
    KernelProbe& operator=(const KernelProbe&) = delete;

    // µs from writing a byte to having read its echo.
    double roundTripUs()
    {
        std::uint8_t byte = 1;
        const Clock::time_point start = Clock::now();
        if (::write(near_, &byte, 1) != 1 || ::read(near_, &byte, 1) != 1) {
            throw std::runtime_error("pseudo-terminal echo failed");
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    // µs past its time that a wait on a timer ends, one byte time long as the simulator's.
    double timerLateUs()
    {
        const Clock::time_point at = Clock::now() + std::chrono::nanoseconds(10'000'000'000LL / kBaud);
        sleep_.until(at);
        return std::chrono::duration<double, std::micro>(Clock::now() - at).count();
    }

private:
    int far_ = -1;
    int near_ = -1;
    std::thread echo_;
    TimerSleep sleep_;
};

struct Measured {
    std::string master;
    bench::Summary wallMs;  // per sweep
    bench::Summary cpuUs;   // the calling thread's CPU time per sweep
};

struct KernelCosts {
    bench::Summary roundTripUs;
    bench::Summary timerLateUs;
};

std::vector<Measured> measure(const std::string& path, std::vector<std::unique_ptr<Master>>& masters,
                              const Options& options, KernelCosts& kernel)
{
    KernelProbe probe;
    std::vector<std::vector<double>> trips, lates;
    const std::size_t n = masters.size();
    std::vector<std::vector<std::vector<double>>> wall(n), cpu(n);
    const int perRound = std::max(1, options.sweeps / options.rounds);
    for (int round = 0; round < options.rounds; ++round) {
        // As a sweep has them: after the idle, one of each per controller, one after the other;
        // a sample is their mean.
        std::vector<double> roundTrips, roundLates;
        for (int i = 0; i < perRound; ++i) {
            std::this_thread::sleep_for(kGap);
            double trip = 0, late = 0;
            for (int slave = 0; slave < kSlaves; ++slave) {
                trip += probe.roundTripUs();
                late += probe.timerLateUs();
            }
            roundTrips.push_back(trip / kSlaves);
            roundLates.push_back(late / kSlaves);
        }
        trips.push_back(std::move(roundTrips));
        lates.push_back(std::move(roundLates));
        // Every other round in the reverse order, so that no master always follows the same one.
        for (std::size_t turn = 0; turn < n; ++turn) {
            const std::size_t m = round % 2 == 0 ? turn : n - 1 - turn;
            Master& master = *masters[m];
            master.open(path);
            master.sweep();  // warm-up, not counted
            std::vector<double> roundWall, roundCpu;
            for (int i = 0; i < perRound; ++i) {
                std::this_thread::sleep_for(kGap);
                const double cpu0 = bench::threadCpuNs();
                const Clock::time_point start = Clock::now();
                master.sweep();
                const Clock::time_point end = Clock::now();
                roundCpu.push_back((bench::threadCpuNs() - cpu0) / 1e3);
                roundWall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            }
            master.close();
            wall[m].push_back(std::move(roundWall));
            cpu[m].push_back(std::move(roundCpu));
        }
    }
    std::vector<Measured> results;
    for (std::size_t m = 0; m < n; ++m) {
        results.push_back({masters[m]->name(), bench::summarize(wall[m]), bench::summarize(cpu[m])});
    }
    kernel = {bench::summarize(trips), bench::summarize(lates)};
    return results;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    try {
        const std::string loadBefore = bench::loadAverage();
        zentravo::sim::ServerSettings settings;
        settings.baud = kBaud;
        settings.faults.pace = true;
        settings.addresses.clear();
        for (int slave = 1; slave <= kSlaves; ++slave) {
            settings.addresses.push_back(static_cast<std::uint8_t>(slave));
        }
        std::unique_ptr<zentravo::sim::BackgroundSimulator> simulator;
        {
            const bench::TimerSlack slack(1);
            simulator = std::make_unique<zentravo::sim::BackgroundSimulator>(settings);
        }

        // zentravo at each rule, libmodbus, then the raw exchange at each rule.
        std::vector<std::unique_ptr<Master>> masters;
        for (const zentravo::FrameSilence rule : kRules) {
            masters.push_back(std::make_unique<ZentravoMaster>(rule));
        }
        masters.push_back(std::make_unique<LibmodbusMaster>());
        for (const zentravo::FrameSilence rule : kRules) {
            masters.push_back(std::make_unique<RawMaster>(rule));
        }
        KernelCosts kernel;
        const std::vector<Measured> results = measure(simulator->path(), masters, options, kernel);
        const std::string loadAfter = bench::loadAverage();

        const int perRound = std::max(1, options.sweeps / options.rounds);
        std::cout << "# Sweep of " << kSlaves << " controllers on one line, " << kBaud << " bit/s, paced\n\n"
                  << "A sweep: a read of " << kCount << " registers from 0x0418 of slaves 1-" << kSlaves << " in turn ("
                  << kRequestBytes << "-byte requests, " << kReplyBytes << "-byte replies), timed from the first"
                  << " request to the last reply, after an idle " << kGap.count() << " ms. " << perRound
                  << " sweeps a round, "
                  << options.rounds << " rounds, the masters taking turns. " << bench::machine() << "; load average "
                  << loadBefore << " before, " << loadAfter << " after.\n\n"
                  << "| master | sweeps | median ms | p25–p75 ms | p99 ms | max ms | round medians ms |"
                  << " per transaction ms | CPU µs/sweep |\n"
                  << "|---|--:|--:|--:|--:|--:|--:|--:|--:|\n";
        for (const Measured& r : results) {
            const bench::Summary& w = r.wallMs;
            std::cout << "| " << r.master << " | " << w.count << " | " << bench::fixed(w.median, 3) << " | "
                      << bench::fixed(w.p25, 3) << "–" << bench::fixed(w.p75, 3) << " | " << bench::fixed(w.p99, 3)
                      << " | " << bench::fixed(w.max, 3) << " | " << bench::fixed(w.roundMin, 3) << "–"
                      << bench::fixed(w.roundMax, 3) << " | " << bench::fixed(w.median / kSlaves, 3) << " | "
                      << bench::fixed(r.cpuUs.median, 0) << " |\n";
        }

        // The wire floor: every byte at 10 bits, and the silence between each reply and the next
        // request. The simulator takes the requests at that pace too, so it is this line's floor.
        const double libmodbus = results[std::size(kRules)].wallMs.median;
        // What the kernel adds whatever the master: each transaction's request and last reply byte
        // make one pseudo-terminal round trip, the simulator wakes from a timer for that byte, and
        // a master that keeps a silence wakes from one at each gap.
        const double tripMs = kernel.roundTripUs.median / 1e3;
        const double lateMs = kernel.timerLateUs.median / 1e3;
        std::cout << "\nThe kernel's own, medians of " << kernel.roundTripUs.count
                  << " samples of " << kSlaves << " in a row each, taken in the same rounds: "
                  << "a byte's round trip through a pseudo-terminal " << bench::fixed(kernel.roundTripUs.median, 1)
                  << " µs (p25–p75 " << bench::fixed(kernel.roundTripUs.p25, 1) << "–"
                  << bench::fixed(kernel.roundTripUs.p75, 1) << "), a timer's wake-up "
                  << bench::fixed(kernel.timerLateUs.median, 1) << " µs after its time (p25–p75 "
                  << bench::fixed(kernel.timerLateUs.p25, 1) << "–" << bench::fixed(kernel.timerLateUs.p75, 1)
                  << ").\n";
        std::cout << "\n| silence | gap ms | zentravo median ms | / libmodbus | / raw exchange, same silence |"
                  << " wire floor ms | / it, ≤ 1.05 | raw exchange / it | with the kernel's own ms | zentravo / it |"
                  << " raw exchange / it |\n"
                  << "|---|--:|--:|--:|--:|--:|---|--:|--:|--:|--:|\n";
        for (std::size_t r = 0; r < std::size(kRules); ++r) {
            const double gap = silenceMs(kRules[r]);
            const double silences = (kSlaves - 1) * gap;
            const double wireFloor = kSlaves * byteMs(kRequestBytes + kReplyBytes) + silences;
            const double zentravo = results[r].wallMs.median;
            const double raw = results[std::size(kRules) + 1 + r].wallMs.median;
            const double kernelFloor =
                wireFloor + kSlaves * (tripMs + lateMs) + (gap > 0 ? (kSlaves - 1) * lateMs : 0.0);
            std::cout << "| " << ruleName(kRules[r]) << " | " << bench::fixed(gap, 3) << " | "
                      << bench::fixed(zentravo, 3) << " | " << bench::fixed(zentravo / libmodbus, 3) << " | "
                      << bench::fixed(zentravo / raw, 3) << " | " << bench::fixed(wireFloor, 3) << " | "
                      << bench::fixed(zentravo / wireFloor, 3) << ", " << bench::verdict(zentravo / wireFloor <= 1.05)
                      << " | " << bench::fixed(raw / wireFloor, 3) << " | " << bench::fixed(kernelFloor, 3) << " | "
                      << bench::fixed(zentravo / kernelFloor, 3) << " | " << bench::fixed(raw / kernelFloor, 3)
                      << " |\n";
        }
        std::cout << "\nThe wire floor: " << kSlaves << " × (" << kRequestBytes << " + " << kReplyBytes
                  << ") bytes at 10 bits and " << (kSlaves - 1) << " gaps; the simulator takes each request's bytes"
                  << " at 10 bits from when it reads them, as it sends a reply's. libmodbus keeps no silence: its"
                  << " median is " << bench::fixed(libmodbus, 3) << " ms.\n";
    } catch (const std::exception& error) {
        std::cerr << "benchmark failed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
