#pragma once

namespace zentravo::demo {

// Switches console output to UTF-8 where the console needs telling.
void useUtf8Console();

}  // namespace zentravo::demo
