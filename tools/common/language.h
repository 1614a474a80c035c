#pragma once
// The language of a program's own lines, as Unix programs choose it: LC_ALL, else LC_MESSAGES,
// else LANG, the first one set and not empty; a value naming Chinese ("zh_CN.UTF-8", "zh")
// gives the controller's own Chinese texts, any other English. Where none is set, the system's
// own language setting decides (Windows), or English (POSIX, the "C" locale).

namespace zentravo::app {

enum class Language { english, chinese };

// From the environment, and where it says nothing, the system.
Language messageLanguage();
// The rule alone: the three variables' values (null where unset) and what the system says.
Language languageOf(const char* lcAll, const char* lcMessages, const char* lang, Language system);
// The system's language where no variable is set. One file per OS: language_posix.cpp,
// language_win32.cpp.
Language systemLanguage();

}  // namespace zentravo::app
