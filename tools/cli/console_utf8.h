#pragma once
// What the tool needs to know of, or do to, the console it runs in.

namespace zentravo::cli {

// Switches console output to UTF-8 where the console needs telling: the client's own lines
// (the trigger line of a move) are in Chinese.
void useUtf8Console();

// Whether standard error is a terminal, where a line that is rewritten in place (the progress
// of a scan) is seen as such; into a file or a pipe it would only be noise.
bool standardErrorIsTerminal();

}  // namespace zentravo::cli
