/*
 * Splits a command line into options and positional words and parses the numbers given in them.
 * walkArguments keeps no result of its own: it asks the handler how many values an option takes,
 * then passes it each option, word or problem in command-line order. The parsers return false for
 * bad text and write their result only on success. The speed functions both work from the list
 * serialSpeeds returns and treat an empty list as no fixed choice.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "zentravo/serial_transport.h"

namespace zentravo::app {

namespace {

bool isOption(const std::string& word)
{
    // A lone "--" is too short to count, and a word with one dash, such as "-5", is a positional,
    // so negative numbers get through. "-h" is the one short option.
    return word == "-h" || (word.size() > 2 && word[0] == '-' && word[1] == '-');
}

}  // namespace

void walkArguments(int argc, const char* const* argv, ArgumentHandler& handler)
{
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Only the first "--" is swallowed; a later one reaches the handler as a positional word.
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || !isOption(word)) {
            handler.positional(word);
            continue;
        }
        std::string value;
        // Splits at the first '=', so "--name=a=b" gives "--name" and the value "a=b". "--name="
        // still counts as having a value, an empty one.
        const std::size_t equals = word.find('=');
        const bool inlineValue = equals != std::string::npos;
        if (inlineValue) {
            value = word.substr(equals + 1);
            word.resize(equals);
        }
        const int values = handler.valueCount(word);
        if (values < 0) {
            // The walk goes on after a refusal unless the handler leaves it, say by throwing. The
            // word after an unknown option is then judged by itself, not taken as its value.
            handler.refuse(WordProblem::unknownOption, word);
        } else if (values == 0) {
            if (inlineValue) {
                handler.refuse(WordProblem::takesNoValue, word);
            } else {
                handler.option(word, value);
            }
        } else if (inlineValue) {
            handler.option(word, value);
        } else if (i + 1 >= argc) {
            handler.refuse(WordProblem::needsValue, word);
        } else {
            // The next word is taken whatever it looks like, so a value may start with dashes, and
            // a "--" here does not end the options.
            handler.option(word, argv[++i]);
        }
    }
}

std::string describe(WordProblem problem, const std::string& name)
{
    switch (problem) {
    case WordProblem::unknownOption:
        return "unknown option '" + name + "'";
    case WordProblem::needsValue:
        return name + " needs a value";
    case WordProblem::takesNoValue:
        return name + " takes no value";
    }
    return name;
}

bool parseInteger(const std::string& text, long long low, long long high, long long& value)
{
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        negative = text[at] == '-';
        ++at;
    }
    unsigned base = 10;
    // More than two characters are needed, so a bare "0x" stays decimal and fails at the 'x'.
    if (text.size() - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at >= text.size()) {
        return false;
    }
    // The magnitude a long long holds with this sign; every step is checked against it before it
    // is taken, so no number wraps into range, whatever its length.
    const unsigned long long limit = negative ? 1ULL << 63 : static_cast<unsigned long long>(LLONG_MAX);
    unsigned long long magnitude = 0;
    // Digits only: no spaces, no second sign, no octal surprises.
    for (; at < text.size(); ++at) {
        const char c = text[at];
        // `base` stands for "not a digit": a character that matches no branch keeps it and is
        // refused below.
        unsigned digit = base;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        }
        // Dividing the limit avoids overflow in the check itself. For 9223372036854775808 without
        // a sign, the last step has magnitude 922337203685477580 and digit 8; (limit - 8) / 10 is
        // one less than that magnitude, so it is refused. With a minus sign the limit is one
        // higher and the same digits pass.
        if (digit >= base || magnitude > (limit - digit) / base) {
            return false;
        }
        magnitude = magnitude * base + digit;
    }
    // -(magnitude - 1) - 1 reaches LLONG_MIN without negating 2^63.
    const long long parsed =
        negative && magnitude > 0 ? -static_cast<long long>(magnitude - 1) - 1 : static_cast<long long>(magnitude);
    if (parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

bool parseSeconds(const std::string& text, double high, double& value)
{
    // strtod would skip leading spaces; the integers take none either.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtod sets errno only on a range error and never clears it, so an old value would look like
    // a failure.
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // `end` must reach the terminator, which refuses trailing text such as "5s" and text with no
    // number at all. The isfinite test catches "inf" and "nan", which strtod accepts; a NaN would
    // pass both range comparisons.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0.0 || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

bool settableSpeed(long long baud)
{
    const std::vector<int> speeds = serialSpeeds();
    if (speeds.empty()) {
        return baud > 0 && baud <= INT_MAX;
    }
    // The comparison is done in long long, so a huge number is not cut down to an int that happens
    // to match a listed speed.
    return std::find(speeds.begin(), speeds.end(), baud) != speeds.end();
}

std::string settableSpeedsNote()
{
    const std::vector<int> speeds = serialSpeeds();
    if (speeds.empty()) {
        // Goes with the empty-list case of settableSpeed, which takes any speed from 1 to INT_MAX.
        return " (a speed in bit/s, 1 or more)";
    }
    std::string list;
    for (const int speed : speeds) {
        list += (list.empty() ? "" : ", ") + std::to_string(speed);
    }
    return " (the serial line takes " + list + " bit/s)";
}

}  // namespace zentravo::app
