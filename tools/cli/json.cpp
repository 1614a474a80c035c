/*
 * Builds a JSON object by appending to one string: an add writes its member's name through key(),
 * then the value, and returns the object so that calls chain. The string stays without its closing
 * brace, which str() puts on a copy, so members can still be added after a str().
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace zentravo::cli {

std::string jsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        // Unsigned, as the bytes of UTF-8 text are negative where char is signed and would pass
        // for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            quoted += escape;
        } else {
            // UTF-8 goes through as it is.
            quoted += c;
        }
    }
    return quoted + '"';
}

void JsonLine::key(const std::string& name)
{
    // The body starts as "{", so a size above 1 means a member is there already and needs a comma
    // after it.
    if (body_.size() > 1) {
        body_ += ',';
    }
    body_ += jsonString(name) + ':';
}

JsonLine& JsonLine::number(const std::string& name, long long value)
{
    key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::number(const std::string& name, double value, int decimals)
{
    key(name);
    // JSON has no NaN or infinity; no value the tool measures is either.
    if (!std::isfinite(value)) {
        body_ += "null";
        return *this;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    body_ += buffer;
    return *this;
}

JsonLine& JsonLine::text(const std::string& name, const std::string& value)
{
    key(name);
    body_ += jsonString(value);
    return *this;
}

JsonLine& JsonLine::numbers(const std::string& name, const std::vector<int>& values)
{
    key(name);
    body_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        body_ += (i == 0 ? "" : ",") + std::to_string(values[i]);
    }
    body_ += ']';
    return *this;
}

}  // namespace zentravo::cli
