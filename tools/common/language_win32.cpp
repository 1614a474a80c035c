#include <windows.h>

#include "language.h"

namespace zentravo::app {

// The language of the user's Windows interface.
Language systemLanguage()
{
    return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE ? Language::chinese : Language::english;
}

}  // namespace zentravo::app
