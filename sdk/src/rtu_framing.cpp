#include "zentravo/rtu_framing.h"

#include <algorithm>

namespace zentravo::rtu {

std::chrono::nanoseconds frameSilence(int baud)
{
    if (baud > 19200) {
        return std::chrono::microseconds(1750);
    }
    return std::chrono::nanoseconds(35'000'000'000LL / std::max(baud, 1));
}

}  // namespace zentravo::rtu
