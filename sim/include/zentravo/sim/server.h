#pragma once
// Serves the simulated controllers of one line: on a new pseudo-terminal, an existing device, or
// TCP as behind an Ethernet gateway. One thread, one poll() loop; faults on demand for testing a
// master's error handling.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zentravo/sim/framing.h"
#include "zentravo/sim/options.h"
#include "zentravo/sim/slave.h"

namespace zentravo::sim {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

// A serial line's settings as both of its ends see them.
struct SharedSettings {
    int stopBits = 1;  // 1 or 2
    int baud = 0;      // bit/s, or 0 for a speed no client can set through the speed table
};

// Who has the client side of one of the simulator's pseudo-terminals open. A client that ends
// without closing the port (killed, say) leaves the line's exclusive-use flag (TIOCEXCL) set, and
// as the simulator holds the client side open the flag outlives that client and keeps every later
// one but root out. The watch counts the client side's opens and closes by others, and once none
// of theirs is left, clears a flag that is still set; while any client has the line open, its
// hold stays. One file per system: client_watch_linux.cpp; client_watch_generic.cpp, where no
// watch is kept.
class ClientWatch {
public:
    ClientWatch() = default;
    // Watches the client side at `path`, which the simulator has open as `held`; opens before
    // this are not counted. Watches nothing (fd() is -1) where the system gives no watch.
    static ClientWatch start(const std::string& path, int held);

    // Readable when clients have come or gone; -1 when nothing is watched.
    int fd() const { return events_.get(); }
    // Takes the opens and closes since the last call. True when no client is left and the flag
    // one left set has been cleared.
    bool update();

private:
    Fd events_;
    std::string path_;
    int held_ = -1;
    long clients_ = 0;
    // The system dropped events, so the count may be wrong either way: nothing is cleared.
    bool countLost_ = false;
};

// The simulator's end of a serial line. Failures to open throw std::runtime_error with
// a message naming the step and the OS error.
class Line {
public:
    // A new pseudo-terminal: clients open path(). Its client side is set to raw 8 data bits, no
    // parity, `stopBits` (1 or 2) and `baud` at once and held open here, so that clients can come
    // and go without hanging the line up. A `baud` termios cannot name throws, as for a device.
    static Line openPty(int baud, int stopBits = 1);
    // An existing serial device, raw 8 data bits, no parity, `stopBits`, at `baud`.
    static Line openDevice(const std::string& path, int baud, int stopBits = 1);

    int fd() const { return io_.get(); }
    const std::string& path() const { return path_; }
    bool isOpen() const { return io_.get() >= 0; }
    // Where both ends of the line share one set of flags, what they say now: on a pseudo-terminal
    // the master's settings are the simulator's too, so a master that sets another speed or other
    // stop bits changes them here. nullopt on a real device, whose UART does not tell what the far
    // end sends.
    std::optional<SharedSettings> sharedSettings() const;
    // A pseudo-terminal passes the master's bytes at once; a UART has taken their wire time before
    // they can be read.
    bool isPseudoTerminal() const { return sharedFlags_; }
    // Closes both ends held here: a client of a pseudo-terminal sees the line hang up.
    void close();
    // Of a pseudo-terminal: readable when its clients have come or gone (ClientWatch); else -1.
    int clientEvents() const { return clients_.fd(); }
    // Takes those comings and goings; true when the last client had gone and the exclusive-use
    // flag it left set has been cleared.
    bool takeClientEvents() { return clients_.update(); }

private:
    Fd io_;
    Fd heldClientSide_;
    ClientWatch clients_;
    std::string path_;
    bool sharedFlags_ = false;
};

// What a TCP connection carries: RTU frames as on the line, or Modbus TCP.
enum class TcpFraming { rtu, mbap };

// A listening TCP socket, for controllers behind an Ethernet gateway. Failures throw
// std::runtime_error naming the step and the OS error.
class Listener {
public:
    static Listener open(const ListenAddress& address, TcpFraming framing);

    int fd() const { return fd_.get(); }
    TcpFraming framing() const { return framing_; }
    // The address and port listened on, e.g. "127.0.0.1:40123" or "[::1]:1502".
    const std::string& name() const { return name_; }
    void close() { fd_.reset(); }

private:
    Fd fd_;
    TcpFraming framing_ = TcpFraming::rtu;
    std::string name_;
};

// Faults on demand, for the line as a whole. Counts are of valid requests for the line's slaves
// (a broadcast write counts once) and of replies, from 1.
struct Faults {
    bool silent = false;         // never answer
    int delayMs = 0;             // wait before each reply
    int crcErrorEvery = 0;       // spoil the CRC of every Nth reply (0: off)
    int dropEvery = 0;           // lose every Nth request: not executed, not answered (0: off)
    bool wrongSlave = false;     // answer with another slave address
    int splitReplyMs = -1;       // a gap of this many ms in the middle of each reply (<0: off)
    int lateEvery = 0;           // send every Nth reply lateMs later than the rest (0: off)
    int lateMs = 0;              // how much later, on top of delayMs
    int hangupAfter = -1;        // close the line (or the listener and the connection) when request N+1 arrives (<0: off)
    bool pace = false;           // bytes take the line's byte time, 10 bits a byte: replies, and requests on a line
};

struct ServerSettings {
    // The slaves on the line, 1-247, none twice; each has its own registers and actuator.
    std::vector<std::uint8_t> addresses{1};
    SlaveSettings slave;  // what they all share
    // The line's speed. Where the line shows the master's setting (a pseudo-terminal), requests
    // sent at another speed are not heard.
    int baud = 115200;
    // The line's stop bits, 1 or 2. Where the line shows the master's setting (a pseudo-terminal),
    // requests sent with the other setting are not heard.
    int stopBits = 1;
    Faults faults;
};

// One log line, without its newline.
using LogSink = std::function<void(const std::string&)>;

// Bad settings (no address, an address out of range or twice, stop bits other than 1 or 2, a CRC
// fault on Modbus TCP, which has no CRC) throw std::invalid_argument.
class Server {
public:
    Server(Line line, const ServerSettings& settings, LogSink log = {});
    // Serves one connection at a time; the next waits in the listen backlog, and is accepted
    // when the one before closes.
    Server(Listener listener, const ServerSettings& settings, LogSink log = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    enum class End {
        stopped,    // stop() was called
        hungUp,     // --hangup-after closed the line, or the connection and the listener
        lineLost,   // the line or the listener failed, or the line was closed by the other side; see failure()
    };
    // Serves until one of the ends above. Call once.
    End run();
    // Ends run() soon; callable from any thread and from a signal-waiting thread.
    void stop();

    // Where clients connect: the line's path, or the listener's address and port.
    const std::string& path() const { return path_; }
    // What failed, after End::lineLost.
    const std::string& failure() const { return failure_; }

private:
    // A piece of a reply, sent at `offset` after the reply's first byte.
    struct Chunk {
        Clock::duration offset;
        ModbusFrame bytes;
    };
    // A reply waiting for its time and for the line: sent whole, after the one before it.
    struct Reply {
        std::vector<Chunk> chunks;
        Clock::duration lineTime;  // how long after it starts the line is busy with it
        std::string logText;       // logged when its first byte goes out
    };
    // A chunk of the reply being sent, at its time.
    struct Timed {
        Clock::time_point at;
        ModbusFrame bytes;
        std::string logText;
    };

    // A byte read from a paced line, and when its 10 bits have passed there.
    struct Arrival {
        Clock::time_point at;
        std::uint8_t byte;
    };

    enum class Served { stopped, hungUp, lost };
    Server(const ServerSettings& settings, LogSink log, std::unique_ptr<Framer> framer);
    End accepting();
    // Serves the stream `fd` (the line, or a connection) until it ends.
    Served serve(int fd, bool socket);
    // Whether serving goes on after what was received.
    bool handle(const Received& received, Clock::time_point now);
    // Hands the framer the paced bytes whose time has come by `now`; whether serving goes on.
    bool receiveDue(Clock::time_point now);
    void hangUp();
    void queueReply(ModbusFrame reply, const Received& request, Clock::time_point now);
    bool sendDue(int fd, bool socket, Clock::time_point now);
    std::optional<Clock::time_point> nextSend() const;
    void log(Clock::time_point at, const std::string& text) const;

    std::optional<Line> line_;
    std::optional<Listener> listener_;
    Fd connection_;
    std::string path_;
    std::string failure_;
    ServerSettings settings_;
    LogSink log_;
    std::map<std::uint8_t, Slave> slaves_;
    std::unique_ptr<Framer> framer_;
    Fd wakeRead_;
    Fd wakeWrite_;
    // Replies by the time they are due, so a late one lets those due before it pass; equal
    // times keep their order.
    std::multimap<Clock::time_point, Reply> waiting_;
    std::deque<Timed> output_;  // the reply on the line now
    std::deque<Arrival> input_;  // paced bytes read before their time on the line
    Clock::time_point inputBusyUntil_{};
    Clock::time_point lineFreeAt_{};
    Clock::time_point startedAt_;
    long requests_ = 0;
    long replies_ = 0;
    bool waitingToWrite_ = false;
};

// The simulator on a new pseudo-terminal, or listening on 127.0.0.1 at a free port, served on a
// thread of its own while this object lives: for tests that run the client and the controller in
// one process.
class BackgroundSimulator {
public:
    explicit BackgroundSimulator(const ServerSettings& settings = {}, LogSink log = {});
    // path() is then "127.0.0.1:PORT".
    BackgroundSimulator(TcpFraming framing, const ServerSettings& settings = {}, LogSink log = {});
    ~BackgroundSimulator();
    BackgroundSimulator(const BackgroundSimulator&) = delete;
    BackgroundSimulator& operator=(const BackgroundSimulator&) = delete;

    const std::string& path() const { return server_.path(); }

private:
    Server server_;
    std::thread thread_;
};

}  // namespace zentravo::sim
