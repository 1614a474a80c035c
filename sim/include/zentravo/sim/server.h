#pragma once
// Serves the simulated controller on a serial line: a new pseudo-terminal or an existing
// device. One thread, one poll() loop; faults on demand for testing a master's error handling.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zentravo/rtu_framing.h"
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

// The simulator's end of a serial line. Failures to open throw std::runtime_error with
// a message naming the step and the OS error.
class Line {
public:
    // A new pseudo-terminal: clients open path(). Its client side is set to raw 8N1 at once
    // and held open here, so that clients can come and go without hanging the line up.
    static Line openPty(int baud);
    // An existing serial device, raw 8N1 at `baud`.
    static Line openDevice(const std::string& path, int baud);

    int fd() const { return io_.get(); }
    const std::string& path() const { return path_; }
    bool isOpen() const { return io_.get() >= 0; }
    // Closes both ends held here: a client of a pseudo-terminal sees the line hang up.
    void close();

private:
    Fd io_;
    Fd heldClientSide_;
    std::string path_;
};

// Faults on demand. Counts are of valid requests for this slave (and replies), from 1.
struct Faults {
    bool silent = false;         // never answer
    int delayMs = 0;             // wait before each reply
    int crcErrorEvery = 0;       // spoil the CRC of every Nth reply (0: off)
    int dropEvery = 0;           // lose every Nth request: not executed, not answered (0: off)
    bool wrongSlave = false;     // answer with another slave address
    int splitReplyMs = -1;       // a gap of this many ms in the middle of each reply (<0: off)
    int lateEvery = 0;           // send every Nth reply lateMs later than the rest (0: off)
    int lateMs = 0;              // how much later, on top of delayMs
    int hangupAfter = -1;        // close the line when request N+1 arrives (<0: off)
    bool pace = false;           // send bytes at the line's byte time, 10 bits a byte
};

struct ServerSettings {
    SlaveSettings slave;
    int baud = 115200;
    Faults faults;
};

// One log line, without its newline.
using LogSink = std::function<void(const std::string&)>;

class Server {
public:
    Server(Line line, const ServerSettings& settings, LogSink log = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    enum class End {
        stopped,    // stop() was called
        hungUp,     // --hangup-after closed the line
        lineLost,   // the line failed or was closed by the other side
    };
    // Serves until one of the ends above. Call once.
    End run();
    // Ends run() soon; callable from any thread and from a signal-waiting thread.
    void stop();

    const std::string& path() const { return path_; }

private:
    // A piece of a reply, sent at `offset` after the reply's first byte.
    struct Chunk {
        Clock::duration offset;
        ModbusFrame bytes;
    };
    // A reply waiting for its time and for the line: sent whole, after the one before it.
    struct Reply {
        std::vector<Chunk> chunks;
        Clock::duration lineTime;  // how long after its first byte the line is busy with it
        std::string logText;       // logged when its first byte goes out
    };
    // A chunk of the reply being sent, at its time.
    struct Timed {
        Clock::time_point at;
        ModbusFrame bytes;
        std::string logText;
    };

    bool handlePiece(const rtu::FrameAssembler::Piece& piece, Clock::time_point now);
    void queueReply(ModbusFrame reply, Clock::time_point now);
    bool sendDue(Clock::time_point now);
    std::optional<Clock::time_point> nextSend() const;
    void log(Clock::time_point at, const std::string& text) const;

    Line line_;
    std::string path_;
    ServerSettings settings_;
    LogSink log_;
    Slave slave_;
    rtu::FrameAssembler assembler_;
    Fd wakeRead_;
    Fd wakeWrite_;
    // Replies by the time they are due, so a late one lets those due before it pass; equal
    // times keep their order.
    std::multimap<Clock::time_point, Reply> waiting_;
    std::deque<Timed> output_;  // the reply on the line now
    Clock::time_point lineFreeAt_{};
    Clock::time_point startedAt_;
    long requests_ = 0;
    long replies_ = 0;
    bool waitingToWrite_ = false;
};

// The simulator on a new pseudo-terminal, served on a thread of its own while this object
// lives: for tests that run the client and the controller in one process.
class BackgroundSimulator {
public:
    explicit BackgroundSimulator(const ServerSettings& settings = {}, LogSink log = {});
    ~BackgroundSimulator();
    BackgroundSimulator(const BackgroundSimulator&) = delete;
    BackgroundSimulator& operator=(const BackgroundSimulator&) = delete;

    const std::string& path() const { return server_.path(); }

private:
    Server server_;
    std::thread thread_;
};

}  // namespace zentravo::sim
