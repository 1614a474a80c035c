/*
 * Tells the Windows console to decode the program's output bytes as UTF-8.
 */
#include <windows.h>

#include "console_setup.h"

namespace zentravo::demo {

void useUtf8Console()
{
    SetConsoleOutputCP(CP_UTF8);
}

}  // namespace zentravo::demo
