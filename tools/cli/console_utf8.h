#pragma once

namespace zentravo::cli {

// Switches console output to UTF-8 where the console needs telling: the client's own lines
// (the trigger line of a move) are in Chinese.
void useUtf8Console();

}  // namespace zentravo::cli
