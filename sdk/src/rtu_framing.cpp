/*
 * Works out the silence between frames from the baud rate and the chosen rule.
 */
#include "zentravo/rtu_framing.h"

#include <algorithm>

namespace zentravo::rtu {

namespace {

std::chrono::nanoseconds characterTimes(int baud)
{
    // At 9600 baud this is 3,645,833 ns; the lower bound of 1 keeps the division off zero.
    return std::chrono::nanoseconds(35'000'000'000LL / std::max(baud, 1));
}

}  // namespace

std::chrono::nanoseconds frameSilence(int baud)
{
    if (baud > 19200) {
        return std::chrono::microseconds(1750);
    }
    return characterTimes(baud);
}

std::chrono::nanoseconds frameSilence(int baud, FrameSilence rule)
{
    switch (rule) {
    case FrameSilence::fixed:
        break;
    // Scales above 19200 baud too: 303,819 ns at 115200, not 1750 µs.
    case FrameSilence::characters:
        return characterTimes(baud);
    case FrameSilence::none:
        return {};
    }
    return frameSilence(baud);
}

}  // namespace zentravo::rtu
