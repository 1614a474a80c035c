#include <windows.h>

#include <atomic>

#include "interrupt.h"

namespace zentravo::app {

namespace {

// The console calls its control handler with the event alone, no context, so the token the
// handler sets has to be reachable from a static; one guard at a time sets it.
std::atomic<StopToken*> handlerToken{nullptr};

int statusFor(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return kInterruptedStatus;
    case CTRL_CLOSE_EVENT:
        return kHangUpStatus;  // the console went away, as a terminal's hang-up
    default:
        return kTerminatedStatus;
    }
}

BOOL WINAPI onConsoleControl(DWORD event)
{
    StopToken* stop = handlerToken.load();
    if (stop == nullptr) {
        return FALSE;
    }
    // FALSE on a second request passes it to the default handler, which ends the process.
    // After a close, logoff or shutdown event Windows ends the process once this returns; it
    // closes the port's handle then, and nothing of the port outlives the process.
    return stop->request(statusFor(event)) ? TRUE : FALSE;
}

}  // namespace

struct InterruptGuard::Native {};

InterruptGuard::InterruptGuard(StopToken& stop) : native_(std::make_unique<Native>())
{
    handlerToken.store(&stop);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptGuard::~InterruptGuard()
{
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    handlerToken.store(nullptr);
}

bool standardOutputClosed()
{
    // Windows raises no signal for it: a write to a pipe fails only once its reader has gone
    // (ERROR_NO_DATA), while a file or the console fails for other reasons.
    return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE;
}

}  // namespace zentravo::app
