#pragma once
// A request to stop a program, made from Ctrl-C or a termination signal and checked by what
// runs until told otherwise (the tool's monitor and move --wait, the bridge). It is the
// library's token, so the library's waits end on it too, with the exit status the program then
// returns.

#include <mutex>

#include "zentravo/stop_token.h"

namespace zentravo::app {

class StopToken : public zentravo::StopToken {
public:
    // Asks to stop and wakes any sleep; exitStatus is what the program then returns. The first
    // request counts; returns false if one was already made.
    bool request(int exitStatus)
    {
        // Held across the token's own request, so that whoever sees it requested reads its status.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!zentravo::StopToken::request()) {
            return false;
        }
        exitStatus_ = exitStatus;
        return true;
    }
    // The exit status of the first request (0 if none).
    int exitStatus() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return exitStatus_;
    }

private:
    mutable std::mutex mutex_;
    int exitStatus_ = 0;
};

}  // namespace zentravo::app
