#pragma once
// What the end-to-end fault tests share: a pseudo-terminal standing in for the serial line,
// console capture that the monitoring thread can write to while the test reads it, a child
// process runner, and the process's CPU clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace faults {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal pair. The client opens slavePath() as its port; the test, or a simulated
// controller, speaks on the master side. Closing the master hangs the line up.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    int master() const { return master_; }
    void hangUp();
    // Bytes that arrive on the master within `window` (stops early once `atLeast` arrived).
    std::vector<unsigned char> readMaster(std::chrono::milliseconds window, std::size_t atLeast = 0);
    void writeMaster(const std::vector<unsigned char>& bytes);

private:
    int master_ = -1;
    int slave_ = -1;  // kept open so the line does not hang up before the client opens it
    std::string slavePath_;
};

// A line the test can re-plug while the client stays connected: the client's port is a
// pseudo-terminal whose bytes are passed both ways, as they come, to the controller plugged in
// at the time (a simulator's pseudo-terminal), or dropped while none is. So a fault can start
// and stop under one running client. When the plugged controller hangs its line up, the
// client's line is hung up too.
class Patch {
public:
    Patch();
    ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    const std::string& clientPath() const { return pty_.slavePath(); }
    // Plugs the controller at `path` in, replacing the one before; "" unplugs. Returns once the
    // old one is no longer used, so it may be destroyed then.
    void plug(const std::string& path);
    // Bytes the test puts on the line toward the client, as if the controller sent them.
    void inject(const std::vector<unsigned char>& bytes);
    bool hungUp() const { return hungUp_; }

private:
    void run();
    Pty pty_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    int pendingFd_ = -1;
    std::vector<unsigned char> injected_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hungUp_{false};
    std::thread thread_;
};

// Collects what is written to std::cout or std::cerr while it lives, safely readable from
// another thread.
class Capture {
public:
    explicit Capture(std::ostream& stream);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string text() const;
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;
    // Waits until `line` has been written `times` times in all, or `limit` has passed.
    bool waitFor(const std::string& line, std::size_t times, std::chrono::milliseconds limit) const;

private:
    class Buffer : public std::streambuf {
    public:
        std::string text() const;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        mutable std::mutex mutex_;
        std::string text_;
    };
    std::ostream& stream_;
    Buffer buffer_;
    std::streambuf* previous_;
};

struct ProcessResult {
    int exitStatus = -1;  // -1: killed at the time limit or by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a path) with its output captured, killing it after `limit`.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A child process that runs until stopped; it is killed on destruction.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void stop();

private:
    int pid_ = -1;
};

// CPU time used so far by the whole process, all threads.
std::chrono::microseconds processCpuTime();

}  // namespace faults
