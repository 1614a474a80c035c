#include "console_utf8.h"

namespace zentravo::cli {

// POSIX terminals take the UTF-8 bytes as they are.
void useUtf8Console() {}

}  // namespace zentravo::cli
