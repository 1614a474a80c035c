#pragma once
// A pseudo-terminal standing in for the serial line, and a line the test re-plugs between
// controllers under a running client. POSIX only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zt {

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
    // The test's own slave descriptor, open until the hang-up.
    int slave() const { return slave_; }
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

}  // namespace zt
