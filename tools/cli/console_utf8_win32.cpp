/*
 * Switches the console's output code page to UTF-8 through the Win32 API.
 */
#include <windows.h>

#include "console_utf8.h"

namespace zentravo::cli {

void useUtf8Console()
{
    SetConsoleOutputCP(CP_UTF8);
}

}  // namespace zentravo::cli
