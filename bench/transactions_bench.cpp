// Transactions against the simulated controller on a pseudo-terminal: latency (median, p99,
// max), transactions per second and CPU time per transaction of this client with its default
// framing (a reply ends 50 ms after its last byte) and with length framing, of libmodbus as the
// reference master on the same line, and of a raw exchange (write the request, read exactly the
// reply's length, nothing else) as the floor that the line and the controller set. Then the
// monitor's real poll period against its interval plus three transactions. All of it on an
// unpaced line and on one paced at 115200 bit/s, where the request's and the reply's bytes take
// wire time. On the paced line also the tool's `read` against one mbpoll run of the same four
// registers, each a whole process; and, when asked, the latency distributions as a CDF plot drawn
// by gnuplot.

#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "bench_common.h"
#include "bench_ops.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/sim/server.h"

namespace rtu = zentravo::rtu;
using Clock = std::chrono::steady_clock;
using bench::fixed;
using bench::verdict;

using bench::requestFor;
using bench::kOps;
using bench::Op;
using bench::opName;
using bench::replySize;

namespace {

constexpr int kBaud = 115200;
constexpr int kSlave = 1;
constexpr double kSilenceMs = 50.0;  // the read interval timeout that ends a reply by default

struct Options {
    int fastCount = 2000;    // transactions per operation and master, length-framed masters
    int slowCount = 60;      // the same for the 50 ms framing, 50 ms each at least
    int rounds = 10;         // the masters take turns this many times, against drift
    double monitorSeconds = 6.0;
    double monitorInterval = 0.5;
    bool unpaced = true;
    bool paced = true;
    int gapUs = 0;        // pause between one transaction's return and the next call
    int processes = 40;   // runs of the tool and of mbpoll each, on the paced line; 0 skips them
    std::string cdf;      // PATH: PATH.csv and PATH.png get the distributions; empty: none
};

Options parse(int argc, char** argv)
{
    Options options;
    bench::CommandLine line(
        "usage: zentravo_bench_transactions [--smoke] [--count N] [--slow-count N] [--rounds N]\n"
        "                                   [--monitor SECONDS] [--interval SECONDS] [--line unpaced|paced|both]\n"
        "                                   [--gap-us N] [--processes N] [--cdf PATH]\n");
    line.flag("--smoke", [&] {
        options.fastCount = 40;
        options.slowCount = 2;
        options.rounds = 2;
        options.monitorSeconds = 0.5;
        options.monitorInterval = 0.2;
        options.processes = 2;
    });
    line.number("--gap-us", 0, 1e6, [&](double v) { options.gapUs = static_cast<int>(v); });
    line.number("--processes", 0, 1e5, [&](double v) { options.processes = static_cast<int>(v); });
    line.text("--cdf", [&](const std::string& path) { options.cdf = path; });
    line.number("--count", 1, 1e7, [&](double v) { options.fastCount = static_cast<int>(v); });
    line.number("--slow-count", 1, 1e6, [&](double v) { options.slowCount = static_cast<int>(v); });
    line.number("--rounds", 1, 1000, [&](double v) { options.rounds = static_cast<int>(v); });
    line.number("--monitor", 0, 3600, [&](double v) { options.monitorSeconds = v; });
    line.number("--interval", 0, 60, [&](double v) { options.monitorInterval = v; });
    line.choice("--line", {"unpaced", "paced", "both"}, [&](const std::string& which) {
        options.unpaced = which != "paced";
        options.paced = which != "unpaced";
    });
    line.parse(argc, argv);
    return options;
}

class Master {
public:
    virtual ~Master() = default;
    virtual std::string name() const = 0;
    virtual void open(const std::string& path) = 0;
    virtual void close() = 0;
    // One transaction; throws on any failure.
    virtual void run(Op op) = 0;
};

class ZentravoMaster : public Master {
public:
    explicit ZentravoMaster(bool lengthFraming) : lengthFraming_(lengthFraming) {}
    std::string name() const override
    {
        return lengthFraming_ ? "zentravo, length framing" : "zentravo, 50 ms framing";
    }
    void open(const std::string& path) override
    {
        client_ = std::make_unique<Zentravo_p_rtu_Servo>(path, kSlave, kBaud, 1.0);
        client_->setLengthFraming(lengthFraming_);
        if (!client_->connect()) {
            throw std::runtime_error("cannot connect to " + path);
        }
    }
    void close() override { client_.reset(); }
    void run(Op op) override { bench::runClient(*client_, op, sink_); }

private:
    bool lengthFraming_;
    std::unique_ptr<Zentravo_p_rtu_Servo> client_;
    long long sink_ = 0;
};

class LibmodbusMaster : public Master {
public:
    ~LibmodbusMaster() override { close(); }
    std::string name() const override { return std::string("libmodbus ") + LIBMODBUS_VERSION_STRING; }
    void open(const std::string& path) override
    {
        ctx_ = modbus_new_rtu(path.c_str(), kBaud, 'N', 8, 1);
        if (ctx_ == nullptr || modbus_set_slave(ctx_, kSlave) != 0 || modbus_connect(ctx_) != 0) {
            const std::string reason = modbus_strerror(errno);
            close();
            throw std::runtime_error("libmodbus cannot connect to " + path + ": " + reason);
        }
    }
    void close() override { bench::closeLibmodbus(ctx_); }
    void run(Op op) override { bench::runLibmodbus(ctx_, op); }

private:
    modbus_t* ctx_ = nullptr;
};

// The least any master can do: write the request, read exactly the reply's length, check its
// address and CRC. What it takes is the line's and the controller's own time.
class RawMaster : public Master {
public:
    std::string name() const override { return "raw exchange (floor)"; }
    void open(const std::string& path) override { line_.open(path); }
    void close() override { line_.close(); }
    void run(Op op) override { line_.exchange(requestFor(op, kSlave), replySize(op)); }

private:
    bench::RawLine line_;
};

struct Stats {
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
    double perSecond = 0;
    double cpuUs = 0;  // CPU time of the calling thread per transaction, median of the rounds
    std::size_t count = 0;
};

struct Samples {
    std::vector<double> latencyMs;
    double wallNs = 0;
    std::vector<double> cpuUsPerRound;  // other programs on the machine disturb single rounds

    Stats stats() const
    {
        Stats s;
        std::vector<double> sorted = latencyMs;
        std::sort(sorted.begin(), sorted.end());
        s.count = sorted.size();
        if (sorted.empty()) {
            return s;
        }
        const std::size_t n = sorted.size();
        s.medianMs = bench::median(sorted);
        s.p99Ms = sorted[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1];
        s.maxMs = sorted.back();
        s.perSecond = static_cast<double>(n) / (wallNs / 1e9);
        s.cpuUs = bench::median(cpuUsPerRound);
        return s;
    }
};

struct Result {
    std::string master;
    Stats byOp[3];
    std::vector<double> latencyMs[3];  // every transaction's, for the distributions
};

std::vector<Result> measure(const std::string& path, std::vector<std::unique_ptr<Master>>& masters,
                            const std::vector<int>& counts, int rounds, int gapUs)
{
    const std::chrono::microseconds gap(gapUs);
    std::vector<std::vector<Samples>> samples(masters.size(), std::vector<Samples>(3));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t m = 0; m < masters.size(); ++m) {
            Master& master = *masters[m];
            master.open(path);
            for (Op op : kOps) {
                master.run(op);  // warm-up, not counted
            }
            const int perRound = std::max(1, counts[m] / rounds);
            for (std::size_t o = 0; o < 3; ++o) {
                Samples& s = samples[m][o];
                const Clock::time_point wall0 = Clock::now();
                double cpuNs = 0;
                for (int i = 0; i < perRound; ++i) {
                    if (gap.count() > 0) {
                        std::this_thread::sleep_for(gap);  // neither its time nor its CPU is counted
                    }
                    const double cpu0 = bench::threadCpuNs();
                    const Clock::time_point start = Clock::now();
                    master.run(kOps[o]);
                    s.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    cpuNs += bench::threadCpuNs() - cpu0;
                }
                s.wallNs += std::chrono::duration<double, std::nano>(Clock::now() - wall0).count();
                s.cpuUsPerRound.push_back(cpuNs / perRound / 1e3);
            }
            master.close();
        }
    }
    std::vector<Result> results;
    for (std::size_t m = 0; m < masters.size(); ++m) {
        Result r;
        r.master = masters[m]->name();
        for (std::size_t o = 0; o < 3; ++o) {
            r.byOp[o] = samples[m][o].stats();
            r.latencyMs[o] = samples[m][o].latencyMs;
        }
        results.push_back(r);
    }
    return results;
}

struct MonitorResult {
    std::size_t periods = 0;
    double medianMs = 0;
    double maxMs = 0;
    double expectedMs = 0;
};

// Runs the client's monitor and takes the time of each poll's first request (the position
// read) from the frame observer; the monitor's console lines are discarded meanwhile.
MonitorResult monitorPeriod(const std::string& path, bool lengthFraming, const Options& options,
                            const Result& measured)
{
    std::vector<Clock::time_point> polls;
    Zentravo_p_rtu_Servo client(path, kSlave, kBaud, 1.0);
    client.setLengthFraming(lengthFraming);
    client.setFrameObserver([&polls](Zentravo_p_rtu_Servo::FrameDirection direction, const ModbusFrame& frame) {
        if (direction == Zentravo_p_rtu_Servo::FrameDirection::request && frame.size() >= 4 &&
            frame[1] == rtu::kReadHoldingRegisters && frame[2] == 0x04 && frame[3] == 0x18) {
            polls.push_back(Clock::now());
        }
    });
    if (!client.connect()) {
        throw std::runtime_error("cannot connect to " + path);
    }
    std::cout.flush();
    const int savedStdout = ::dup(STDOUT_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDOUT_FILENO);
    client.startMonitoring(options.monitorInterval);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.monitorSeconds));
    client.stopMonitoring();
    std::cout.flush();
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    ::close(devNull);

    MonitorResult r;
    Samples s;
    for (std::size_t i = 1; i < polls.size(); ++i) {
        s.latencyMs.push_back(std::chrono::duration<double, std::milli>(polls[i] - polls[i - 1]).count());
    }
    s.wallNs = 1;
    const Stats stats = s.stats();
    r.periods = stats.count;
    r.medianMs = stats.medianMs;
    r.maxMs = stats.maxMs;
    // A poll is a position read and two single-register reads (speed, current).
    r.expectedMs = options.monitorInterval * 1000 + measured.byOp[0].medianMs + 2 * measured.byOp[1].medianMs;
    return r;
}

// Wire time of a request and its reply at 10 bits a byte.
double wireMs(std::size_t bytes)
{
    return static_cast<double>(bytes) * 10.0 / kBaud * 1000.0;
}

// Runs `argv` as a whole process, its output discarded, and returns its wall time in ms from the
// spawn to its exit; throws unless it exits with status 0.
double processMs(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawned));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed against the simulator");
    }
    return ms;
}

// The tool's `read` (one transaction reading the report block 0x0418-0x041B) and one mbpoll
// run reading the same four registers, taking turns, each a whole process.
struct ProcessResult {
    std::vector<double> toolMs;
    std::vector<double> mbpollMs;
};

ProcessResult runProcesses(const std::string& path, int count)
{
    const std::vector<std::string> tool = {ZENTRAVO_TOOL, "--port", path, "read"};
    const std::vector<std::string> mbpoll = {"mbpoll", "-m", "rtu", "-b", std::to_string(kBaud), "-d", "8", "-s", "1",
                                             "-P", "none", "-a", std::to_string(kSlave), "-0", "-1", "-o", "1",
                                             "-r", "1048", "-c", "4", path};
    ProcessResult r;
    processMs(tool);  // warm-up, not counted: the first run loads the programs from disk
    processMs(mbpoll);
    for (int i = 0; i < count; ++i) {
        r.toolMs.push_back(processMs(tool));
        r.mbpollMs.push_back(processMs(mbpoll));
    }
    return r;
}

struct LineResult {
    std::vector<Result> results;  // 50 ms framing, length framing, libmodbus, raw
    MonitorResult monitorDefault;
    MonitorResult monitorLength;
    ProcessResult processes;
};

LineResult runLine(bool pace, const Options& options)
{
    zentravo::sim::ServerSettings settings;
    settings.baud = kBaud;
    settings.faults.pace = pace;
    std::unique_ptr<zentravo::sim::BackgroundSimulator> simulator;
    {
        const bench::TimerSlack slack(1);
        simulator = std::make_unique<zentravo::sim::BackgroundSimulator>(settings);
    }

    std::vector<std::unique_ptr<Master>> masters;
    masters.push_back(std::make_unique<ZentravoMaster>(false));
    masters.push_back(std::make_unique<ZentravoMaster>(true));
    masters.push_back(std::make_unique<LibmodbusMaster>());
    masters.push_back(std::make_unique<RawMaster>());
    const std::vector<int> counts = {options.slowCount, options.fastCount, options.fastCount, options.fastCount};

    LineResult line;
    line.results = measure(simulator->path(), masters, counts, options.rounds, options.gapUs);
    if (options.monitorSeconds > 0) {
        line.monitorDefault = monitorPeriod(simulator->path(), false, options, line.results[0]);
        line.monitorLength = monitorPeriod(simulator->path(), true, options, line.results[1]);
    }
    if (pace && options.processes > 0) {
        line.processes = runProcesses(simulator->path(), options.processes);
    }
    return line;
}

void printLine(const std::string& title, bool pace, const LineResult& line, const LineResult* unpaced)
{
    std::cout << "\n## " << title << "\n\n"
              << "| operation | master | n | median ms | p99 ms | max ms | tx/s | CPU µs/tx |\n"
              << "|---|---|--:|--:|--:|--:|--:|--:|\n";
    for (std::size_t o = 0; o < 3; ++o) {
        for (const Result& r : line.results) {
            const Stats& s = r.byOp[o];
            std::cout << "| " << opName(kOps[o]) << " | " << r.master << " | " << s.count << " | "
                      << fixed(s.medianMs, 3) << " | " << fixed(s.p99Ms, 3) << " | " << fixed(s.maxMs, 3) << " | "
                      << fixed(s.perSecond, 0) << " | " << fixed(s.cpuUs, 1) << " |\n";
        }
    }

    const Result& silence = line.results[0];
    const Result& length = line.results[1];
    const Result& libmodbus = line.results[2];
    const Result& raw = line.results[3];
    // The targets are the paced line's; the unpaced line's ratios are shown without a verdict.
    const auto judged = [pace](double value, bool met) {
        return fixed(value, 3) + (pace ? std::string(", ") + verdict(met) : std::string());
    };
    std::cout << "\n| operation | 50 ms framing − (50 ms + floor), ≤ 1 ms | length / libmodbus median, ≤ 1.0 |"
              << " length / floor median, ≤ 1.05 | length / libmodbus CPU, ≤ 0.5 |"
              << (pace ? " length / (request + reply wire time + controller's reply time) | request + reply wire time |"
                       : "")
              << "\n|---|--:|--:|--:|--:|" << (pace ? "--:|--:|" : "") << "\n";
    for (std::size_t o = 0; o < 3; ++o) {
        const double over = silence.byOp[o].medianMs - (kSilenceMs + raw.byOp[o].medianMs);
        const double latencyRatio = length.byOp[o].medianMs / libmodbus.byOp[o].medianMs;
        const double floorRatio = length.byOp[o].medianMs / raw.byOp[o].medianMs;
        const double cpuRatio = length.byOp[o].cpuUs / libmodbus.byOp[o].cpuUs;
        std::cout << "| " << opName(kOps[o]) << " | " << fixed(over, 3) << " ms, " << verdict(over <= 1.0) << " | "
                  << judged(latencyRatio, latencyRatio <= 1.0) << " | " << judged(floorRatio, floorRatio <= 1.05)
                  << " | " << judged(cpuRatio, cpuRatio <= 0.5) << " |";
        if (pace) {
            // The simulator paces the request and the reply. The controller's own reply time is
            // the floor measured on the unpaced line.
            const std::size_t lineBytes = requestFor(kOps[o], kSlave).size() + replySize(kOps[o]);
            if (unpaced != nullptr) {
                const double replyTime = unpaced->results[3].byOp[o].medianMs;
                const double wireRatio = length.byOp[o].medianMs / (wireMs(lineBytes) + replyTime);
                std::cout << " " << fixed(wireRatio, 3) << " (" << lineBytes << " B " << fixed(wireMs(lineBytes), 3)
                          << " ms + " << fixed(replyTime, 3) << " ms) |";
            } else {
                std::cout << " needs the unpaced line |";
            }
            std::cout << " " << lineBytes << " B, " << fixed(wireMs(lineBytes), 3) << " ms |";
        }
        std::cout << "\n";
    }
    if (line.monitorDefault.periods > 0 || line.monitorLength.periods > 0) {
        std::cout << "\n| monitor | polls | median period ms | max period ms | interval + 3 transactions ms |\n"
                  << "|---|--:|--:|--:|--:|\n";
        const auto row = [](const char* name, const MonitorResult& m) {
            std::cout << "| " << name << " | " << m.periods << " | " << fixed(m.medianMs, 2) << " | "
                      << fixed(m.maxMs, 2) << " | " << fixed(m.expectedMs, 2) << " |\n";
        };
        row("50 ms framing", line.monitorDefault);
        row("length framing", line.monitorLength);
    }
    const ProcessResult& p = line.processes;
    if (!p.toolMs.empty()) {
        const double tool = bench::median(p.toolMs);
        const double mbpoll = bench::median(p.mbpollMs);
        std::cout << "\n| whole process, reading 0x0418-0x041B | runs | median ms | max ms |\n|---|--:|--:|--:|\n"
                  << "| zentravo --port PTY read | " << p.toolMs.size() << " | " << fixed(tool, 2) << " | "
                  << fixed(*std::max_element(p.toolMs.begin(), p.toolMs.end()), 2) << " |\n"
                  << "| mbpoll ... -1 -r 1048 -c 4 PTY | " << p.mbpollMs.size() << " | " << fixed(mbpoll, 2) << " | "
                  << fixed(*std::max_element(p.mbpollMs.begin(), p.mbpollMs.end()), 2) << " |\n"
                  << "\nzentravo read / mbpoll: " << fixed(tool / mbpoll, 3) << ", " << verdict(tool / mbpoll <= 1.2)
                  << " (target ≤ 1.2)\n";
    }
}

// The latency distribution of every master and operation on one line as quantiles, one block
// an operation (gnuplot's `index`), and its plot drawn by gnuplot: CDFs on a log time axis.
void writeCdf(const std::string& path, const LineResult& line, int gapUs)
{
    const std::string csv = path + ".csv";
    const std::string png = path + ".png";
    const std::string spacing =
        gapUs > 0 ? "each " + std::to_string(gapUs) + " µs after the one before" : "back to back";
    {
        std::ofstream out(csv);
        if (!out) {
            throw std::runtime_error("cannot write " + csv);
        }
        out << "# Latency quantiles in ms of each master per operation, paced line, transactions " << spacing
            << ", zentravo_bench_transactions\n";
        for (std::size_t o = 0; o < 3; ++o) {
            out << (o > 0 ? "\n\n" : "") << "fraction";
            for (const Result& r : line.results) {
                // gnuplot's column headers take no comma, even quoted.
                std::string name = r.master;
                name.erase(std::remove(name.begin(), name.end(), ','), name.end());
                out << "," << name;
            }
            out << "\n";
            for (int step = 0; step <= 200; ++step) {
                const double q = step / 200.0;
                out << fixed(q, 3);
                for (const Result& r : line.results) {
                    out << "," << fixed(bench::quantile(r.latencyMs[o], q), 4);
                }
                out << "\n";
            }
        }
    }
    FILE* gnuplot = ::popen("gnuplot", "w");
    if (gnuplot == nullptr) {
        throw std::runtime_error("cannot run gnuplot");
    }
    std::string script = "set terminal pngcairo size 1500,460 font ',10'\n"
                         "set output '" + png + "'\n"
                         "set datafile separator ','\n"
                         "set key at graph 0.86, graph 0.5 right\n"
                         "set logscale x\n"
                         "set xrange [0.3:80]\n"
                         "set yrange [0:1]\n"
                         "set grid\n"
                         "set xlabel 'transaction latency, ms (log scale)'\n"
                         "set ylabel 'fraction of transactions'\n"
                         "set multiplot layout 1,3 title 'Paced line, 115200 bit/s, zentravo-sim on a pseudo-terminal, "
                         "transactions " + spacing + "'\n";
    for (std::size_t o = 0; o < 3; ++o) {
        script += std::string("set title '") + opName(kOps[o]) + "'\n" + "plot for [m=2:" +
                  std::to_string(line.results.size() + 1) + "] '" + csv + "' index " + std::to_string(o) +
                  " using m:1 with lines linewidth 2 title columnheader(m)\n";
    }
    script += "unset multiplot\n";
    std::fputs(script.c_str(), gnuplot);
    if (::pclose(gnuplot) != 0) {
        throw std::runtime_error("gnuplot failed to draw " + png);
    }
    std::cout << "\nLatency distributions: " << csv << ", " << png << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    try {
        std::cout << "# Transactions on a pseudo-terminal against zentravo-sim, " << kBaud << " bit/s\n\n"
                  << "Per master and operation: " << options.fastCount << " transactions (50 ms framing: "
                  << options.slowCount << "), in " << options.rounds << " rounds taking turns; monitor "
                  << fixed(options.monitorSeconds, 1) << " s at an interval of " << fixed(options.monitorInterval, 2)
                  << " s. moveTo is sent with its trigger clear (the same 23-byte frame, no console line)."
                  << (options.gapUs > 0 ? " Each transaction starts " + std::to_string(options.gapUs) +
                                              " µs after the one before returned."
                                        : std::string())
                  << "\n";
        LineResult unpaced;
        if (options.unpaced) {
            unpaced = runLine(false, options);
            printLine("Unpaced line (bytes pass at once)", false, unpaced, nullptr);
        }
        if (options.paced) {
            const LineResult paced = runLine(true, options);
            printLine("Paced line (--pace: the request's and the reply's bytes take 10 bits a byte)", true, paced,
                      options.unpaced ? &unpaced : nullptr);
            if (!options.cdf.empty()) {
                writeCdf(options.cdf, paced, options.gapUs);
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "benchmark failed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
