#pragma once
// A scripted controller on a pseudo-terminal. The client under test opens the slave path as its
// serial port. A thread reads each request, records it with its arrival time, and answers with
// exactly the bytes and the timing it is told to: the answers of the in-memory transport
// (memory_line.h), so a script or a RegisterDevice serves on either line. POSIX only.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory_line.h"
#include "pty.h"
#include "zentravo/modbus_rtu.h"

namespace zt {

class ScriptedController {
public:
    // Answers each request with the next scripted answer; once the script is used up, with
    // `fallback`, or with silence when there is none.
    explicit ScriptedController(std::deque<Answer> script = {}, Responder fallback = nullptr);
    ~ScriptedController();
    ScriptedController(const ScriptedController&) = delete;
    ScriptedController& operator=(const ScriptedController&) = delete;

    const std::string& slavePath() const { return pty_.slavePath(); }

    std::vector<Request> requests() const;
    // The bytes of each request so far.
    std::vector<Bytes> sent() const;
    std::size_t answered() const;
    // The times at which each chunk of the n-th answer was written.
    std::vector<Clock::time_point> chunkTimes(std::size_t n) const;
    // Waits until at least `count` requests have arrived (true) or `limit` has passed (false).
    bool waitForRequests(std::size_t count, Ms limit) const;
    // Waits until at least `count` answers have been completely written.
    bool waitAnswered(std::size_t count, Ms limit) const;

    // Writes bytes to the line outside any exchange, as a stray sender would.
    void inject(const Bytes& bytes);

    // Leaves the line as an interactive terminal would find it: echo, canonical input,
    // signals, CR/NL translation, XON/XOFF. A client that connects must undo all of it.
    void cookLine();

private:
    enum class Wait { readable, timeout, stop };

    void run();
    bool readRequest(Bytes& request);
    Wait waitReadable(int timeoutMs);
    // False when the controller is being stopped in the middle of the answer.
    bool perform(const Answer& answer);

    Pty pty_;
    int wake_[2] = {-1, -1};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Answer> script_;
    Responder fallback_;
    std::vector<Request> requests_;
    std::vector<std::vector<Clock::time_point>> chunkTimes_;
    std::size_t answered_ = 0;
    std::thread thread_;
};

}  // namespace zt
