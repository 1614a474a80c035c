/*
 * Widens test windows by a factor read from the environment on each call, so scaled() throws
 * whenever timeFactor() rejects the value.
 */
#include "timing.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace zt {

double timeFactor()
{
    const char* const text = std::getenv("ZENTRAVO_TEST_TIME_FACTOR");
    if (text == nullptr || *text == '\0') {
        return 1.0;
    }
    char* end = nullptr;
    const double factor = std::strtod(text, &end);
    // Text after the number, as in "2x", leaves `end` short of the terminator.
    if (*end != '\0' || !std::isfinite(factor) || factor < 1.0) {
        throw std::runtime_error("ZENTRAVO_TEST_TIME_FACTOR is '" + std::string(text) + "', not a number of at least 1");
    }
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds window)
{
    // Rounds up: 5 ms at 1.5 gives 8.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(static_cast<double>(window.count()) * timeFactor())));
}

}  // namespace zt
