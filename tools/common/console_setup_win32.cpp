#include <windows.h>

#include "console_setup.h"

namespace zentravo::app {

void useUtf8Console()
{
    SetConsoleOutputCP(CP_UTF8);
}

bool standardErrorIsTerminal()
{
    // Only a console has a console mode; a file or a pipe has none.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace zentravo::app
