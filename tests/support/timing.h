#pragma once
// The timing windows of the tests that have one. Under a sanitizer the instrumented programs run
// several times slower; the sanitizer test presets set ZENTRAVO_TEST_TIME_FACTOR and a window
// widens by it, so that the test still fails at its first failure, never on a second try.

#include <chrono>

namespace zt {

// ZENTRAVO_TEST_TIME_FACTOR, 1 where it is not set. Throws std::runtime_error, naming the
// variable, for a value that is not a number of at least 1.
double timeFactor();

// `window` times timeFactor().
std::chrono::milliseconds scaled(std::chrono::milliseconds window);

}  // namespace zt
