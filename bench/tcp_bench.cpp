// Transactions over TCP on loopback against the simulated controller: this client on Modbus TCP
// (mbtcp://) and on RTU over TCP (tcp://, as behind a serial device server), libmodbus's Modbus
// TCP master (modbus_new_tcp) as the reference, and a raw exchange on each framing (send the
// request, read exactly the reply, nothing else) as the floor that loopback and the simulator
// set. Latency (median, p99) and the calling thread's CPU time per transaction.
//
// The threads are pinned: where the simulator's thread runs decides what an exchange costs far
// more than any master does. On a virtual machine a wake-up of another, idle vCPU takes some
// 80 µs, against about 10 µs for the whole exchange on one CPU, and the scheduler settles each
// simulator's thread on one side or the other for the run, so unpinned masters of different
// simulators would not be comparable.

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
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
namespace mbap = zentravo::mbap;
using Clock = std::chrono::steady_clock;

using bench::requestFor;
using bench::kOps;
using bench::Op;
using bench::opName;
using bench::replySize;

namespace {

constexpr int kSlave = 1;

// Where the threads run: the masters' thread and both simulators on one CPU, or the
// simulators on a CPU of their own.
enum class Placement { oneCpu, twoCpus };

struct Options {
    Placement placement = Placement::oneCpu;
    int fastCount = 20000;  // transactions per operation and master
    int slowCount = 40;     // the same for RTU over TCP with the 50 ms framing, 50 ms each at least
    int rounds = 40;        // the masters take turns this many times, against drift
};

Options parse(int argc, char** argv)
{
    Options options;
    bench::CommandLine line("usage: zentravo_bench_tcp [--smoke] [--count N] [--slow-count N] [--rounds N]\n"
                            "                          [--placement one-cpu|two-cpus]\n");
    line.flag("--smoke", [&] {
        options.fastCount = 100;
        options.slowCount = 2;
        options.rounds = 2;
    });
    line.number("--count", 1, 1e7, [&](double v) { options.fastCount = static_cast<int>(v); });
    line.number("--slow-count", 1, 1e6, [&](double v) { options.slowCount = static_cast<int>(v); });
    line.number("--rounds", 1, 1000, [&](double v) { options.rounds = static_cast<int>(v); });
    line.choice("--placement", {"one-cpu", "two-cpus"}, [&](const std::string& placement) {
        options.placement = placement == "one-cpu" ? Placement::oneCpu : Placement::twoCpus;
    });
    line.parse(argc, argv);
    return options;
}

class Master {
public:
    virtual ~Master() = default;
    virtual std::string name() const = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    // One transaction; throws on any failure.
    virtual void run(Op op) = 0;
};

class ZentravoMaster : public Master {
public:
    // `url` is tcp://HOST:PORT or mbtcp://HOST:PORT.
    ZentravoMaster(std::string label, std::string url, bool lengthFraming)
        : label_(std::move(label)), url_(std::move(url)), lengthFraming_(lengthFraming)
    {
    }
    std::string name() const override { return label_; }
    void open() override
    {
        auto bus = zentravo::Bus::open(url_, zentravo::LineSettings{}, 1.0);
        bus->setLengthFraming(lengthFraming_);
        if (!bus->connect()) {
            throw std::runtime_error(bus->lastConnectFailure().message);
        }
        client_ = std::make_unique<Zentravo_p_rtu_Servo>(std::move(bus), kSlave);
    }
    void close() override { client_.reset(); }
    void run(Op op) override { bench::runClient(*client_, op, sink_); }

private:
    std::string label_;
    std::string url_;
    bool lengthFraming_;
    std::unique_ptr<Zentravo_p_rtu_Servo> client_;
    long long sink_ = 0;
};

class LibmodbusMaster : public Master {
public:
    LibmodbusMaster(std::string host, int port) : host_(std::move(host)), port_(port) {}
    ~LibmodbusMaster() override { close(); }
    std::string name() const override { return std::string("libmodbus ") + LIBMODBUS_VERSION_STRING + ", Modbus TCP"; }
    void open() override
    {
        ctx_ = modbus_new_tcp(host_.c_str(), port_);
        if (ctx_ == nullptr || modbus_set_slave(ctx_, kSlave) != 0 || modbus_connect(ctx_) != 0) {
            const std::string reason = modbus_strerror(errno);
            close();
            throw std::runtime_error("libmodbus cannot connect to " + host_ + ":" + std::to_string(port_) + ": " +
                                     reason);
        }
    }
    void close() override { bench::closeLibmodbus(ctx_); }
    void run(Op op) override { bench::runLibmodbus(ctx_, op); }

private:
    std::string host_;
    int port_;
    modbus_t* ctx_ = nullptr;
};

// An owned socket.
class Socket {
public:
    Socket() = default;
    ~Socket() { reset(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void connect(const std::string& host, int port)
    {
        reset();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd_ < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const std::string reason = std::strerror(errno);
            reset();
            throw std::runtime_error("raw connect to " + host + ":" + std::to_string(port) + ": " + reason);
        }
    }
    void reset()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void send(const ModbusFrame& bytes)
    {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("raw send failed");
        }
    }
    // Exactly `size` bytes, within a second.
    void receive(std::uint8_t* into, std::size_t size)
    {
        std::size_t got = 0;
        while (got < size) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 1000) <= 0) {
                throw std::runtime_error("raw receive timed out");
            }
            const ssize_t n = ::recv(fd_, into + got, size - got, 0);
            if (n <= 0) {
                throw std::runtime_error("raw receive failed");
            }
            got += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_ = -1;
};

// The least a master can do: send the request, read exactly the reply, check its CRC (RTU over
// TCP) or its transaction id (Modbus TCP).
class RawMaster : public Master {
public:
    RawMaster(std::string host, int port, bool mbapFraming) : host_(std::move(host)), port_(port), mbap_(mbapFraming)
    {
    }
    std::string name() const override { return mbap_ ? "raw exchange, Modbus TCP" : "raw exchange, RTU over TCP"; }
    void open() override { socket_.connect(host_, port_); }
    void close() override { socket_.reset(); }
    void run(Op op) override
    {
        const ModbusFrame request = requestFor(op, kSlave);
        std::uint8_t reply[16];
        if (mbap_) {
            const std::uint16_t id = ++transactionId_;
            socket_.send(mbap::fromRtu(request, id));
            // The header, then unit id and PDU: the RTU frame less its address and CRC.
            const std::size_t rest = replySize(op) - 3;
            socket_.receive(reply, mbap::kHeaderSize + rest);
            if (mbap::parseHeader(reply).transactionId != id) {
                throw std::runtime_error("raw reply with another transaction id");
            }
            return;
        }
        socket_.send(request);
        const std::size_t want = replySize(op);
        socket_.receive(reply, want);
        const std::uint16_t crc = static_cast<std::uint16_t>(reply[want - 2] | (reply[want - 1] << 8));
        if (crc != rtu::crc16(reply, want - 2)) {
            throw std::runtime_error("raw reply CRC error");
        }
    }

private:
    std::string host_;
    int port_;
    bool mbap_;
    Socket socket_;
    std::uint16_t transactionId_ = 0;
};

struct Stats {
    bench::Summary latencyMs;
    double cpuUs = 0;  // the calling thread's CPU time per transaction, median of the rounds
    double cpuUsMin = 0;
    double cpuUsMax = 0;
};

struct Result {
    std::string master;
    Stats byOp[3];
};

// `count` transactions per operation and master in `rounds` rounds, the masters taking turns.
std::vector<Result> measure(std::vector<std::unique_ptr<Master>>& masters, int count, int rounds)
{
    // Per master and operation: each round's latencies, and each round's CPU time per transaction.
    struct Cell {
        std::vector<std::vector<double>> latencyMs;
        std::vector<double> cpuUs;
    };
    const std::size_t n = masters.size();
    std::vector<std::vector<Cell>> cells(n, std::vector<Cell>(3));
    // Round 0 is not counted: in trial runs the first master's first block was several times
    // slower than all that followed.
    for (int round = 0; round <= rounds; ++round) {
        // Every other round in the reverse order, so that no master always follows the same one.
        for (std::size_t turn = 0; turn < n; ++turn) {
            const std::size_t m = round % 2 == 0 ? turn : n - 1 - turn;
            Master& master = *masters[m];
            master.open();
            for (Op op : kOps) {
                master.run(op);  // warm-up, not counted
            }
            const int perRound = std::max(1, count / rounds);
            for (std::size_t o = 0; o < 3; ++o) {
                std::vector<double> samples;
                samples.reserve(static_cast<std::size_t>(perRound));
                const double cpu0 = bench::threadCpuNs();
                for (int i = 0; i < perRound; ++i) {
                    const Clock::time_point start = Clock::now();
                    master.run(kOps[o]);
                    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
                if (round > 0) {
                    cells[m][o].cpuUs.push_back((bench::threadCpuNs() - cpu0) / perRound / 1e3);
                    cells[m][o].latencyMs.push_back(std::move(samples));
                }
            }
            master.close();
        }
    }
    std::vector<Result> results;
    for (std::size_t m = 0; m < n; ++m) {
        Result r;
        r.master = masters[m]->name();
        for (std::size_t o = 0; o < 3; ++o) {
            r.byOp[o].latencyMs = bench::summarize(cells[m][o].latencyMs);
            const std::vector<double>& perRound = cells[m][o].cpuUs;
            r.byOp[o].cpuUs = bench::median(perRound);
            r.byOp[o].cpuUsMin = *std::min_element(perRound.begin(), perRound.end());
            r.byOp[o].cpuUsMax = *std::max_element(perRound.begin(), perRound.end());
        }
        results.push_back(r);
    }
    return results;
}

// The CPUs this process may run on.
std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// Pins the calling thread, and the threads it starts from now on, to `cpu`.
void pinTo(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu) + ": " + std::strerror(errno));
    }
}

int portOf(const std::string& address)
{
    return std::stoi(address.substr(address.rfind(':') + 1));
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    try {
        const std::string loadBefore = bench::loadAverage();
        // The last CPUs allowed, away from CPU 0 and the interrupts it tends to take.
        const std::vector<int> cpus = allowedCpus();
        const bool split = options.placement == Placement::twoCpus;
        if (cpus.size() < (split ? 2U : 1U)) {
            throw std::runtime_error("--placement two-cpus needs two CPUs, and this process may run on " +
                                     std::to_string(cpus.size()));
        }
        const int clientCpu = cpus.back();
        const int simulatorCpu = split ? cpus[cpus.size() - 2] : clientCpu;
        pinTo(simulatorCpu);
        const zentravo::sim::BackgroundSimulator rtuSim(zentravo::sim::TcpFraming::rtu);
        const zentravo::sim::BackgroundSimulator mbapSim(zentravo::sim::TcpFraming::mbap);
        pinTo(clientCpu);
        const std::string placement =
            split ? "the masters on CPU " + std::to_string(clientCpu) + ", both simulators on CPU " +
                        std::to_string(simulatorCpu)
                  : "the masters and both simulators on CPU " + std::to_string(clientCpu);
        const std::string host = "127.0.0.1";
        const int rtuPort = portOf(rtuSim.path());
        const int mbapPort = portOf(mbapSim.path());

        // Indexes used by the ratios below.
        enum : std::size_t { kMbtcp, kTcpLength, kLibmodbus, kRawMbap, kRawRtu };
        std::vector<std::unique_ptr<Master>> masters;
        masters.push_back(std::make_unique<ZentravoMaster>("zentravo, mbtcp://", "mbtcp://" + mbapSim.path(), false));
        masters.push_back(
            std::make_unique<ZentravoMaster>("zentravo, tcp://, length framing", "tcp://" + rtuSim.path(), true));
        masters.push_back(std::make_unique<LibmodbusMaster>(host, mbapPort));
        masters.push_back(std::make_unique<RawMaster>(host, mbapPort, true));
        masters.push_back(std::make_unique<RawMaster>(host, rtuPort, false));
        std::vector<Result> results = measure(masters, options.fastCount, options.rounds);
        // Apart from the others: the machine idles through its 50 ms waits, and the exchanges of
        // whichever master follows them run faster or slower for a while, which would set the
        // masters on either side of it apart.
        std::vector<std::unique_ptr<Master>> slow;
        slow.push_back(
            std::make_unique<ZentravoMaster>("zentravo, tcp://, 50 ms framing", "tcp://" + rtuSim.path(), false));
        for (Result& r : measure(slow, options.slowCount, std::min(options.rounds, options.slowCount))) {
            results.push_back(std::move(r));
        }
        const std::string loadAfter = bench::loadAverage();

        std::cout << "# Transactions over TCP on loopback against zentravo-sim\n\n"
                  << "Modbus TCP simulator on " << mbapSim.path() << " (--mbtcp), RTU over TCP on " << rtuSim.path()
                  << " (--tcp). Per master and operation: " << options.fastCount
                  << " transactions (tcp:// 50 ms framing: " << options.slowCount
                  << ", measured after the others), in " << options.rounds
                  << " rounds taking turns, a new connection each round; " << placement << ". " << bench::machine()
                  << "; load average " << loadBefore << " before, " << loadAfter << " after.\n\n"
                  << "| operation | master | n | median ms | p25–p75 ms | p99 ms | max ms | round medians ms |"
                  << " CPU µs/tx (rounds' min–max) |\n"
                  << "|---|---|--:|--:|--:|--:|--:|--:|--:|\n";
        for (std::size_t o = 0; o < 3; ++o) {
            for (const Result& r : results) {
                const bench::Summary& s = r.byOp[o].latencyMs;
                std::cout << "| " << opName(kOps[o]) << " | " << r.master << " | " << s.count << " | "
                          << bench::fixed(s.median, 4) << " | " << bench::fixed(s.p25, 4) << "–"
                          << bench::fixed(s.p75, 4) << " | " << bench::fixed(s.p99, 3) << " | "
                          << bench::fixed(s.max, 3) << " | " << bench::fixed(s.roundMin, 4) << "–"
                          << bench::fixed(s.roundMax, 4) << " | " << bench::fixed(r.byOp[o].cpuUs, 1) << " ("
                          << bench::fixed(r.byOp[o].cpuUsMin, 1) << "–" << bench::fixed(r.byOp[o].cpuUsMax, 1)
                          << ") |\n";
            }
        }

        std::cout << "\n| operation | master | latency / libmodbus | CPU / libmodbus | latency / its raw floor |\n"
                  << "|---|---|--:|--:|--:|\n";
        const auto ratios = [&](std::size_t o, std::size_t m, std::size_t floor) {
            const Stats& s = results[m].byOp[o];
            const Stats& lib = results[kLibmodbus].byOp[o];
            const double latency = s.latencyMs.median / lib.latencyMs.median;
            const double cpu = s.cpuUs / lib.cpuUs;
            const double overFloor = s.latencyMs.median / results[floor].byOp[o].latencyMs.median;
            std::cout << "| " << opName(kOps[o]) << " | " << results[m].master << " | "
                      << bench::fixed(latency, 3) << ", " << bench::verdict(latency <= 1.1) << " | "
                      << bench::fixed(cpu, 3) << ", " << bench::verdict(cpu <= 1.0) << " | "
                      << bench::fixed(overFloor, 3) << " |\n";
        };
        for (std::size_t o = 0; o < 3; ++o) {
            ratios(o, kMbtcp, kRawMbap);
            ratios(o, kTcpLength, kRawRtu);
        }
    } catch (const std::exception& error) {
        std::cerr << "benchmark failed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
