#include <unistd.h>

#include "console_utf8.h"

namespace zentravo::cli {

// POSIX terminals take the UTF-8 bytes as they are.
void useUtf8Console() {}

bool standardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace zentravo::cli
