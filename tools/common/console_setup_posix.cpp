#include <unistd.h>

#include "console_setup.h"

namespace zentravo::app {

// POSIX terminals take the UTF-8 bytes as they are.
void useUtf8Console() {}

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace zentravo::app
