#pragma once
// What the demo and the tool need to know of, or do to, the console they run in: one file per OS.

namespace zentravo::app {

// Switches console output to UTF-8 where the console needs telling: the client's lines are in
// Chinese.
void useUtf8Console();

// Whether standard error is a terminal, where a line that is rewritten in place (the progress of
// a scan or a move) is seen as such; into a file or a pipe it would only be noise.
bool standardErrorIsTerminal();

}  // namespace zentravo::app
