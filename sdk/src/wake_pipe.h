#pragma once
// A wake-up for a thread waiting in poll(): raised from any thread, its read end stays readable
// until cleared, so that a wait that starts after the raise ends at once too. POSIX only.

#include <mutex>

namespace zentravo::posix {

class WakePipe {
public:
    // Where the pipe cannot be made, fd() is -1 and waits are never woken.
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // Any thread, at any time. Each costs a system call only when it changes the state, so a
    // transaction's clear() of a pipe nobody raised costs none.
    void raise();
    void clear();
    // The end poll() watches for POLLIN.
    int fd() const { return read_; }

private:
    int read_ = -1;
    int write_ = -1;
    std::mutex mutex_;
    bool raised_ = false;
};

}  // namespace zentravo::posix
