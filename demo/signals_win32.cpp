#include "signals.h"

namespace zentravo::demo {

// Nothing to do: Windows closes the port's handle when the process ends, however it ends (the
// console's default Ctrl-C handler among them), and nothing of the port outlives the handle, so
// the next client gets in.
struct CloseOnSignal::Native {};

CloseOnSignal::CloseOnSignal(Zentravo_p_rtu_Servo&) : native_(std::make_unique<Native>()) {}

CloseOnSignal::~CloseOnSignal() = default;

}  // namespace zentravo::demo
