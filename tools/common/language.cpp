/*
 * Keeps the rule, a function of its arguments alone, apart from reading the environment; the first
 * non-empty value ends the search, so LC_ALL=C gives English even with LANG=zh_CN.UTF-8.
 */
#include "language.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace zentravo::app {

Language languageOf(const char* lcAll, const char* lcMessages, const char* lang, Language system)
{
    for (const char* value : {lcAll, lcMessages, lang}) {
        if (value != nullptr && *value != '\0') {
            return std::strncmp(value, "zh", 2) == 0 ? Language::chinese : Language::english;
        }
    }
    return system;
}

Language messageLanguage()
{
    return languageOf(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"), systemLanguage());
}

}  // namespace zentravo::app
