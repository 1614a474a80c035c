#pragma once
// Programs run as child processes, and the process's CPU clock. POSIX only.

#include <chrono>
#include <string>
#include <vector>

namespace zt {

struct ProcessResult {
    int exitStatus = -1;  // -1: killed at the time limit or by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
    std::chrono::steady_clock::time_point started;  // just before the start
    std::chrono::steady_clock::time_point ended;    // once it was reaped
};

// Runs `argv` (argv[0] a path) with standard input from /dev/null and its output captured,
// killing it after `limit`.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A child process that runs until stopped, its output dropped; it is stopped on destruction.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // SIGTERM, then waits for it.
    void stop();

private:
    int pid_ = -1;
};

// CPU time used so far by the whole process, all threads.
std::chrono::microseconds processCpuTime();

}  // namespace zt
