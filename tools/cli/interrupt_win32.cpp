#include <windows.h>

#include <atomic>

#include "interrupt.h"

namespace zentravo::cli {

namespace {

// The console calls its control handler with the event alone, no context, so the token the
// handler sets has to be reachable from a static; one guard at a time sets it.
std::atomic<StopToken*> handlerToken{nullptr};

BOOL WINAPI onConsoleControl(DWORD event)
{
    StopToken* stop = handlerToken.load();
    if (stop == nullptr) {
        return FALSE;
    }
    const int status = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? kInterruptedStatus : kTerminatedStatus;
    // FALSE on a second request passes it to the default handler, which ends the process.
    // After a close, logoff or shutdown event Windows ends the process once this returns; it
    // closes the port's handle then, and nothing of the port outlives the process.
    return stop->request(status) ? TRUE : FALSE;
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

}  // namespace zentravo::cli
