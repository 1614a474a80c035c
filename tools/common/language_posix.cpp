#include "language.h"

namespace zentravo::app {

// No variable set is the "C" locale, whose messages are English.
Language systemLanguage()
{
    return Language::english;
}

}  // namespace zentravo::app
