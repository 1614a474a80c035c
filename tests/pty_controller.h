#pragma once
// A scripted controller on a pseudo-terminal. The test holds the master side; the client under
// test opens the slave path as its serial port. A thread reads each request, records it with its
// arrival time, and answers with exactly the bytes and the timing it is told to.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_line.h"
#include "zentravo/modbus_rtu.h"

namespace zt {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Bytes written at once, after a pause.
struct Chunk {
    Ms delayBefore{0};
    ModbusFrame bytes;
};

// What the controller does with one request.
struct Answer {
    std::vector<Chunk> chunks;  // none: silence
    bool hangUp = false;        // close the master after the chunks

    static Answer bytes(ModbusFrame frame, Ms delay = Ms(0));
    static Answer silence();
    static Answer split(ModbusFrame first, Ms gap, ModbusFrame rest);
    static Answer hangUpAfter(ModbusFrame sentFirst);
};

struct Request {
    ModbusFrame bytes;
    Clock::time_point at;
};

ModbusFrame withCrc(ModbusFrame body);

// memline::RegisterDevice (reads return the stored values, writes store them and are answered
// with the usual echo) answering on a pseudo-terminal.
class RegisterDevice {
public:
    explicit RegisterDevice(int slaveId = 1) : device_(slaveId) {}
    void set(std::uint16_t reg, std::uint16_t value) { device_.set(reg, value); }
    // Makes the reported position (0x0418/0x0419) follow each target written to 0x0102/0x0103.
    void followTarget() { device_.followTarget(); }
    Answer answer(const ModbusFrame& request);

private:
    memline::RegisterDevice device_;
};

class ScriptedController {
public:
    using Handler = std::function<Answer(const ModbusFrame& request)>;

    // Answers each request with the next scripted answer; once the script is used up, with
    // `fallback`, or with silence when there is none.
    explicit ScriptedController(std::deque<Answer> script = {}, Handler fallback = nullptr);
    ~ScriptedController();
    ScriptedController(const ScriptedController&) = delete;
    ScriptedController& operator=(const ScriptedController&) = delete;

    const std::string& slavePath() const { return slavePath_; }

    std::vector<Request> requests() const;
    std::size_t answered() const;
    // The times at which each chunk of the n-th answer was written.
    std::vector<Clock::time_point> chunkTimes(std::size_t n) const;
    // Waits until at least `count` requests have arrived (true) or `limit` has passed (false).
    bool waitForRequests(std::size_t count, Ms limit) const;
    // Waits until at least `count` answers have been completely written.
    bool waitAnswered(std::size_t count, Ms limit) const;

    // Writes bytes to the line outside any exchange, as a stray sender would.
    void inject(const ModbusFrame& bytes);

    // Leaves the line as an interactive terminal would find it: echo, canonical input,
    // signals, CR/NL translation, XON/XOFF. A client that connects must undo all of it.
    void cookLine();

private:
    enum class Wait { readable, timeout, stop };

    void run();
    bool readRequest(ModbusFrame& request);
    Wait waitReadable(int timeoutMs);
    // False when the controller is being stopped in the middle of the answer.
    bool perform(const Answer& answer);
    void writeAll(const ModbusFrame& bytes);
    void closeMaster();

    int master_ = -1;
    int keeper_ = -1;  // our own slave descriptor: the master never sees a hang-up between clients
    int wake_[2] = {-1, -1};
    std::string slavePath_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Answer> script_;
    Handler fallback_;
    std::vector<Request> requests_;
    std::vector<std::vector<Clock::time_point>> chunkTimes_;
    std::size_t answered_ = 0;
    std::thread thread_;
};

// Redirects a standard stream into a buffer for the lifetime of the object. Read the text only
// while no other thread writes to the stream.
class StreamCapture {
public:
    explicit StreamCapture(std::ostream& stream);
    ~StreamCapture();
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;
    std::string text() const;
    std::vector<std::string> lines() const;

private:
    std::ostream& stream_;
    std::streambuf* saved_;
    std::stringbuf buffer_;
};

// Splits text at newlines; a final newline ends the last line rather than starting an empty one.
std::vector<std::string> splitLines(const std::string& text);

// The message of the std::runtime_error thrown by `operation`, or "(no error)".
std::string errorOf(const std::function<void()>& operation);

std::string clientError(const std::string& detail);

}  // namespace zt
