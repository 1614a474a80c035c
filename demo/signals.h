#pragma once
// Ctrl-C and termination during the demo: the port is closed before the demo ends, one file per
// OS (signals_posix.cpp, signals_win32.cpp).

#include <memory>

class Zentravo_p_rtu_Servo;

namespace zentravo::demo {

// On POSIX, for the life of the object, SIGINT and SIGTERM close the port of `servo` and then end
// the demo as the signal itself would have (the shell shows 130 or 143), printing nothing: on
// Linux a process that ends with its port open leaves the port's exclusive-use flag set, and the
// next non-root client is refused. The close takes its turn on the bus after the transactions in
// progress or already waiting; a second signal ends the demo at once. The servo's lines go
// through a sink of this object's, which drops what the closed port makes the monitor say. The
// object closes the port as it ends, while it still takes the signals. On Windows it does nothing
// (see signals_win32.cpp).
//
// Make it right after `servo`, before connecting and before any other thread starts.
class CloseOnSignal {
public:
    explicit CloseOnSignal(Zentravo_p_rtu_Servo& servo);
    ~CloseOnSignal();
    CloseOnSignal(const CloseOnSignal&) = delete;
    CloseOnSignal& operator=(const CloseOnSignal&) = delete;

private:
    struct Native;
    std::unique_ptr<Native> native_;
};

}  // namespace zentravo::demo
