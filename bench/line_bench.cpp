// One read of holding registers after another, by this client's bus (length framing) and by
// libmodbus, against a responder that answers any read at once: on a pseudo-terminal, unpaced or
// paced at 115200 bit/s, and on loopback TCP as RTU frames (tcp://) or Modbus TCP (mbtcp://).
// Latency (median), the calling thread's CPU time and its system calls per transaction, the
// masters taking turns. The system calls are counted by the kernel (the raw_syscalls:sys_enter
// tracepoint, through perf_event_open, for the calling thread alone), which changes no timing, as
// strace would on a paced line; where that is not permitted (it needs root or CAP_PERFMON) the
// table says so. --only MASTER runs one master alone, for strace or perf to look at.
//
// The responder is this program's own, not the simulator, whose controller answers only the
// registers it has: a 125-register read needs one that answers any.

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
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

#include "bench_common.h"
#include "zentravo/bus.h"
#include "zentravo/modbus_rtu.h"
#include "zentravo/transports.h"

namespace rtu = zentravo::rtu;
using Clock = std::chrono::steady_clock;
using bench::fixed;

namespace {

// Measures two masters against a responder thread in the same process. main parses the options,
// starts a Responder, which publishes a path and port, and drives each master through the Master
// interface: open, one warm-up read, a batch of timed reads, close. The Responder answers each
// request with registers that hold their own numbers, so a master can check every value it gets
// back. Readings gather in one Measured per master, and the table is printed only after the last
// round. One master must close before the next opens, because the TCP responder serves a single
// connection at a time.
constexpr int kBaud = 115200;
constexpr int kSlave = 1;

// The kind settles two things in the responder: mbtcp alone uses the Modbus TCP header in place of
// address and CRC, and paced alone spreads the reply over byte times.
enum class LineKind { unpaced, paced, tcp, mbtcp };

const char* lineName(LineKind kind)
{
    switch (kind) {
    case LineKind::unpaced:
        return "pseudo-terminal, unpaced";
    case LineKind::paced:
        return "pseudo-terminal, paced at 115200 bit/s";
    case LineKind::tcp:
        return "tcp:// on loopback (RTU frames)";
    case LineKind::mbtcp:
        return "mbtcp:// on loopback (Modbus TCP)";
    }
    return "?";
}

struct Options {
    LineKind line = LineKind::unpaced;
    int registers = 4;
    // Timed reads per master over the whole run; main divides them among the rounds.
    int count = 2000;
    int rounds = 10;
    int gapUs = 0;
    std::string only;  // "zentravo" or "libmodbus": that master alone, `count` transactions
    zentravo::FrameSilence silence = zentravo::FrameSilence::fixed;
};

// The reply to a read of `count` registers from `first`: each register holds its own number.
ModbusFrame replyPdu(std::uint16_t first, std::uint16_t count)
{
    // The byte count is a single byte, so `count` must stay at or below 127; the command line
    // stops at 125, which gives 250. A read of 4 registers makes a PDU of 2 + 8 = 10 bytes.
    ModbusFrame pdu{rtu::kReadHoldingRegisters, static_cast<std::uint8_t>(2 * count)};
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint16_t value = static_cast<std::uint16_t>(first + i);
        // Modbus sends the high byte first: register 258 goes out as 1, 2.
        pdu.push_back(static_cast<std::uint8_t>(value >> 8));
        pdu.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    return pdu;
}

// Reads exactly `size` bytes from `fd` unless `stop` is set or the far end goes; false then.
bool readExactly(int fd, std::uint8_t* into, std::size_t size, const std::atomic<bool>& stop)
{
    std::size_t got = 0;
    while (got < size) {
        pollfd pfd{fd, POLLIN, 0};
        // The wait is cut into 100 ms slices so that an idle thread notices `stop` soon, even if
        // no byte ever arrives.
        const int ready = ::poll(&pfd, 1, 100);
        if (stop) {
            return false;
        }
        // A timeout and a failed poll are both just another turn of the loop; what has been read
        // so far is kept.
        if (ready <= 0) {
            continue;
        }
        // Asks for no more than is still missing, so the first bytes of a following request stay
        // queued for the next call.
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

// Sends the whole buffer, waiting for room when the descriptor takes no more. It reports nothing:
// on a hard error it gives up, and the caller meets a broken line at its next read.
void writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::write(fd, data + sent, size - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
        }
    }
}

// Answers every read of holding registers on one line: a pseudo-terminal's master side, or each
// TCP connection in turn.
class Responder {
public:
    explicit Responder(LineKind kind) : kind_(kind)
    {
        // Both pseudo-terminal kinds are set up alike; pacing happens only when serve writes a
        // reply.
        if (kind == LineKind::unpaced || kind == LineKind::paced) {
            fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) {
                throw std::runtime_error("no pseudo-terminal");
            }
            // ptsname returns a pointer to storage it may reuse, so the name is copied into a
            // string at once.
            path_ = ::ptsname(fd_);
            // The slave side stays open here, so that the line lives between the masters' turns.
            keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            // A new terminal echoes and translates its input. Raw mode is set before any master
            // opens the line, as echo would hand the responder its own replies back as requests.
            termios tio{};
            ::tcgetattr(keep_, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(keep_, TCSANOW, &tio);
        } else {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The port stays zero, which lets the kernel pick a free one; getsockname then reads
            // back which it was. Runs side by side therefore don't collide on a fixed port.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                throw std::runtime_error("cannot listen on 127.0.0.1");
            }
            port_ = ntohs(address.sin_port);
            path_ = std::string(kind == LineKind::tcp ? "tcp" : "mbtcp") + "://127.0.0.1:" + std::to_string(port_);
        }
        // Started last, because run uses the descriptor set up above. If the setup throws, there
        // is no thread to join.
        thread_ = std::thread([this] { run(); });
    }
    ~Responder()
    {
        // The order matters: raise the flag, wait for the thread, and only then close the
        // descriptors. Closing first would leave the thread polling a number that may already
        // belong to another file.
        stop_ = true;
        thread_.join();
        if (keep_ >= 0) {
            ::close(keep_);
        }
        ::close(fd_);
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // What a master opens: the pseudo-terminal's path, or the port name of the connection.
    const std::string& path() const { return path_; }
    std::uint16_t port() const { return port_; }

private:
    void run()
    {
        // Timer slack belongs to a thread, so it is set from inside this one; the masters run on
        // the main thread and keep theirs. It bears on the sleeps between paced bytes.
        const bench::TimerSlack slack(1);
        // A pseudo-terminal is one lasting line across all turns, so a single serve call lasts
        // until the responder is stopped.
        if (kind_ == LineKind::unpaced || kind_ == LineKind::paced) {
            serve(fd_);
            return;
        }
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) {
                continue;
            }
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                // Stays here until this master disconnects. A second one connecting meanwhile
                // would sit in the listen queue without an answer.
                serve(connection);
                ::close(connection);
            }
        }
    }

    void serve(int fd)
    {
        const bool mbap = kind_ == LineKind::mbtcp;
        // Requests are framed by size alone. An RTU read is address 1 + function 1 + first 2 +
        // count 2 + CRC 2 = 8 bytes; Modbus TCP has a 7-byte header and the same 5-byte PDU, 12 in
        // all. A request of another length would shift the reading of all that follow it.
        const std::size_t requestSize = mbap ? 12 : 8;
        std::uint8_t request[12];
        while (readExactly(fd, request, requestSize, stop_)) {
            // Skips the slave address, or the 7-byte header, so that the PDU is parsed the same
            // way for both framings.
            const std::uint8_t* pdu = request + (mbap ? 7 : 1);
            const auto first = static_cast<std::uint16_t>(pdu[1] << 8 | pdu[2]);
            const auto count = static_cast<std::uint16_t>(pdu[3] << 8 | pdu[4]);
            const ModbusFrame body = replyPdu(first, count);
            ModbusFrame wire;
            if (mbap) {
                // The header's length field counts the unit identifier and the PDU. For 4
                // registers that is 1 + 10 = 11, and the whole reply is 17 bytes.
                const std::size_t length = body.size() + 1;
                // The transaction and unit identifiers are echoed from the request, which lets the
                // master match the reply to it; the protocol identifier is 0.
                wire = {request[0], request[1], 0, 0, static_cast<std::uint8_t>(length >> 8),
                        static_cast<std::uint8_t>(length & 0xFF), request[6]};
                wire.insert(wire.end(), body.begin(), body.end());
            } else {
                wire = {request[0]};
                wire.insert(wire.end(), body.begin(), body.end());
                rtu::appendCrc(wire);
            }
            if (kind_ != LineKind::paced) {
                writeAll(fd, wire.data(), wire.size());
                continue;
            }
            // 10 bits a byte, each byte at the end of its 10 bits, as the simulator sends them.
            const auto byteTime = std::chrono::nanoseconds(10'000'000'000LL / kBaud);
            // Every deadline is reckoned from this one instant, not from the previous wake-up, so
            // a late byte doesn't push back the rest. A byte time is 86,805 ns, so the 13-byte RTU
            // reply to a read of 4 registers ends about 1.13 ms after the start.
            const Clock::time_point start = Clock::now();
            for (std::size_t i = 0; i < wire.size(); ++i) {
                std::this_thread::sleep_until(start + byteTime * static_cast<long long>(i + 1));
                writeAll(fd, &wire[i], 1);
            }
        }
    }

    LineKind kind_;
    // The pseudo-terminal's master side, or the listening socket; accepted connections are held by
    // run.
    int fd_ = -1;
    // Stays -1 on TCP, where there is no slave side to hold open.
    int keep_ = -1;
    std::string path_;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it on one thread while the responder's thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The system calls the calling thread has made, as the kernel counts them; none where perf events
// are not permitted.
class SyscallCounter {
public:
    SyscallCounter()
    {
        std::ifstream idFile("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
        unsigned long long id = 0;
        // An unreadable id leaves `fd_` at -1, which counting() reports as not counting; the
        // benchmark then goes on without this column.
        if (!(idFile >> id)) {
            return;
        }
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = id;
        // Process 0 with CPU -1 means the calling thread on whichever CPU it runs. The counter
        // must therefore be created on the thread that runs the masters, and the responder's calls
        // stay out of it. It counts from here on, since the attributes don't ask for a disabled
        // start.
        fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~SyscallCounter()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    bool counting() const { return fd_ >= 0; }
    // The count so far, this read of it included.
    unsigned long long now() const
    {
        unsigned long long count = 0;
        return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? count : 0;
    }

private:
    int fd_ = -1;
};

// Calls go open, run any number of times, close, and the same object is opened again in the next
// round.
class Master {
public:
    virtual ~Master() = default;
    virtual std::string name() const = 0;
    virtual void open(const Responder& line) = 0;
    virtual void close() = 0;
    // One read of `registers` registers; throws unless every value came back as sent.
    virtual void run(int registers) = 0;
};

void checkValues(const std::uint16_t* values, int registers)
{
    for (int i = 0; i < registers; ++i) {
        // Holds because both masters read from register 0, where a register's number equals its
        // index. Swapped bytes would show at once: register 1 would read 256.
        if (values[i] != i) {
            throw std::runtime_error("register " + std::to_string(i) + " read back wrong");
        }
    }
}

class ZentravoMaster : public Master {
public:
    explicit ZentravoMaster(zentravo::FrameSilence silence) : silence_(silence) {}
    std::string name() const override { return "zentravo"; }
    void open(const Responder& line) override
    {
        zentravo::LineSettings settings;
        settings.baudRate = kBaud;
        settings.frameSilence = silence_;
        // Each open builds a new transport and bus, so nothing of the bus carries over from an
        // earlier round.
        bus_ = std::make_unique<zentravo::Bus>(zentravo::makeTransport(line.path(), settings, 1.0), 1.0);
        bus_->setLengthFraming(true);
        if (!bus_->connect()) {
            throw std::runtime_error("cannot connect to " + line.path());
        }
    }
    void close() override { bus_.reset(); }
    void run(int registers) override
    {
        const RegisterValues values = bus_->readHoldingRegisters(kSlave, 0, registers);
        // Must come before checkValues, which reads `registers` elements through a bare pointer.
        if (static_cast<int>(values.size()) != registers) {
            throw std::runtime_error("short read");
        }
        checkValues(values.data(), registers);
    }

private:
    zentravo::FrameSilence silence_;
    std::unique_ptr<zentravo::Bus> bus_;
};

class LibmodbusMaster : public Master {
public:
    explicit LibmodbusMaster(bool tcp) : tcp_(tcp) {}
    // Frees the context when an exception ends a turn before its close; after a normal close the
    // pointer is null and this does nothing.
    ~LibmodbusMaster() override { close(); }
    std::string name() const override { return std::string("libmodbus ") + LIBMODBUS_VERSION_STRING; }
    void open(const Responder& line) override
    {
        ctx_ = tcp_ ? modbus_new_tcp("127.0.0.1", line.port()) : modbus_new_rtu(line.path().c_str(), kBaud, 'N', 8, 1);
        // Evaluation stops at the first step that fails, so `errno` still describes that step
        // below.
        if (ctx_ == nullptr || modbus_set_slave(ctx_, kSlave) != 0 || modbus_connect(ctx_) != 0) {
            // The message is copied before close(), whose own calls could overwrite `errno`.
            const std::string reason = modbus_strerror(errno);
            close();
            throw std::runtime_error("libmodbus cannot connect to " + line.path() + ": " + reason);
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
    void run(int registers) override
    {
        // 125 is the upper limit of --registers; raising that limit means enlarging this array
        // too.
        std::uint16_t values[125] = {};
        if (modbus_read_registers(ctx_, 0, registers, values) != registers) {
            throw std::runtime_error(std::string("libmodbus: ") + modbus_strerror(errno));
        }
        checkValues(values, registers);
    }

private:
    bool tcp_;
    modbus_t* ctx_ = nullptr;
};

struct Measured {
    // One entry per timed transaction, from all rounds together.
    std::vector<double> latencyMs;
    // One entry per round, the mean over its transactions, so the median printed is a median of
    // round means.
    std::vector<double> cpuUsPerRound;
    unsigned long long syscalls = 0;
    std::size_t transactions = 0;
};

Options parse(int argc, char** argv)
{
    Options options;
    bench::CommandLine line("usage: zentravo_bench_line [--line unpaced|paced|tcp|mbtcp] [--registers N]\n"
                            "                           [--count N] [--rounds N] [--gap-us N]\n"
                            "                           [--silence fixed|characters|none] [--only zentravo|libmodbus]\n");
    // choice has already refused other words, so the last branch stands for "unpaced" alone.
    line.choice("--line", {"unpaced", "paced", "tcp", "mbtcp"}, [&](const std::string& which) {
        options.line = which == "paced" ? LineKind::paced
                       : which == "tcp" ? LineKind::tcp
                       : which == "mbtcp" ? LineKind::mbtcp
                                          : LineKind::unpaced;
    });
    // Numbers are parsed as doubles and cut to whole ones: 2.7 passes the range check and becomes
    // 2.
    line.number("--registers", 1, 125, [&](double v) { options.registers = static_cast<int>(v); });
    line.number("--count", 1, 1e7, [&](double v) { options.count = static_cast<int>(v); });
    line.number("--rounds", 1, 1000, [&](double v) { options.rounds = static_cast<int>(v); });
    line.number("--gap-us", 0, 1e6, [&](double v) { options.gapUs = static_cast<int>(v); });
    line.choice("--silence", {"fixed", "characters", "none"}, [&](const std::string& which) {
        options.silence = which == "none" ? zentravo::FrameSilence::none
                          : which == "characters" ? zentravo::FrameSilence::characters
                                                  : zentravo::FrameSilence::fixed;
    });
    line.choice("--only", {"zentravo", "libmodbus"}, [&](const std::string& which) { options.only = which; });
    line.parse(argc, argv);
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    // Stands outside the try block: a bad command line ends the program with status 2 inside
    // parse, while a failed benchmark returns 1.
    const Options options = parse(argc, argv);
    try {
        // Declared before the masters and so destroyed after them: if an exception leaves this
        // block, they let go of the line while the responder is still there.
        const Responder responder(options.line);
        std::vector<std::unique_ptr<Master>> masters;
        // The order of insertion counts: with both present, zentravo is index 0 and libmodbus
        // index 1, which the ratios at the end rely on.
        if (options.only != "libmodbus") {
            masters.push_back(std::make_unique<ZentravoMaster>(options.silence));
        }
        // libmodbus has no RTU frames over TCP.
        if (options.only != "zentravo" && options.line != LineKind::tcp) {
            masters.push_back(std::make_unique<LibmodbusMaster>(options.line == LineKind::mbtcp));
        }
        if (!options.only.empty()) {
            // Reached with --only libmodbus on --line tcp, where neither master was added.
            if (masters.empty()) {
                throw std::runtime_error("libmodbus has no RTU frames over TCP");
            }
            Master& master = *masters.front();
            master.open(responder);
            for (int i = 0; i < options.count; ++i) {
                master.run(options.registers);
            }
            master.close();
            return 0;
        }
        const std::chrono::microseconds gap(options.gapUs);
        const SyscallCounter counter;
        std::vector<Measured> measured(masters.size());
        // Whole-number division, at least 1: 2005 over 10 rounds gives 200 each, 2000 in all, and
        // 5 over 10 rounds gives 1 each, 10 in all. The heading prints this actual total.
        const int perRound = std::max(1, options.count / options.rounds);
        for (int round = 0; round < options.rounds; ++round) {
            for (std::size_t m = 0; m < masters.size(); ++m) {
                Master& master = *masters[m];
                master.open(responder);
                // Takes in what only the first read after opening pays, such as the wait for the
                // responder to accept a TCP connection.
                master.run(options.registers);  // warm-up, not counted
                double cpuNs = 0;
                for (int i = 0; i < perRound; ++i) {
                    // The pause comes before all three readings, so it adds to none of them.
                    if (gap.count() > 0) {
                        std::this_thread::sleep_for(gap);
                    }
                    // The readings are nested: system calls outermost, then CPU time, then the
                    // wall clock right around the transaction. Latency thus leaves out the cost of
                    // the other two.
                    const unsigned long long calls0 = counter.counting() ? counter.now() : 0;
                    const double cpu0 = bench::threadCpuNs();
                    const Clock::time_point start = Clock::now();
                    master.run(options.registers);
                    measured[m].latencyMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                    cpuNs += bench::threadCpuNs() - cpu0;
                    if (counter.counting()) {
                        // Not the transaction's: the two readings of the CPU clock and this
                        // reading's own call.
                        measured[m].syscalls += counter.now() - calls0 - 3;
                    }
                }
                measured[m].transactions += static_cast<std::size_t>(perRound);
                // From the round's sum in ns to a mean in µs: 3,000,000 ns over 200 transactions
                // is 15.
                measured[m].cpuUsPerRound.push_back(cpuNs / perRound / 1e3);
                // Frees the line for the next master; on TCP this is what ends the responder's
                // serve call.
                master.close();
            }
        }
        std::cout << "# " << lineName(options.line) << ", read of " << options.registers << " registers, "
                  << perRound * options.rounds << " per master in " << options.rounds << " rounds"
                  << (options.gapUs > 0 ? ", each " + std::to_string(options.gapUs) + " µs after the one before"
                                        : std::string(", back to back"))
                  << "\n\n| master | median ms | CPU µs/tx | system calls/tx |\n|---|--:|--:|--:|\n";
        for (std::size_t m = 0; m < masters.size(); ++m) {
            std::cout << "| " << masters[m]->name() << " | " << fixed(bench::median(measured[m].latencyMs), 3) << " | "
                      << fixed(bench::median(measured[m].cpuUsPerRound), 1) << " | "
                      << (counter.counting() ? fixed(static_cast<double>(measured[m].syscalls) /
                                                         static_cast<double>(measured[m].transactions),
                                                     2)
                                             : std::string("not counted"))
                      << " |\n";
        }
        if (!counter.counting()) {
            std::cout << "\nSystem calls not counted: perf events on the raw_syscalls:sys_enter tracepoint need root "
                         "or CAP_PERFMON\n";
        }
        if (masters.size() == 2) {
            // Below 1 means zentravo took less time than libmodbus.
            const double latency = bench::median(measured[0].latencyMs) / bench::median(measured[1].latencyMs);
            const double cpu = bench::median(measured[0].cpuUsPerRound) / bench::median(measured[1].cpuUsPerRound);
            std::cout << "\nzentravo / libmodbus: latency " << fixed(latency, 3) << ", CPU " << fixed(cpu, 3) << "\n";
        } else {
            // --only has returned long before, so a single master here can only mean --line tcp.
            std::cout << "\nlibmodbus has no RTU frames over TCP: zentravo alone\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "benchmark failed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
