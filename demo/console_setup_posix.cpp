#include "console_setup.h"

namespace zentravo::demo {

// POSIX terminals take the UTF-8 bytes as they are.
void useUtf8Console() {}

}  // namespace zentravo::demo
