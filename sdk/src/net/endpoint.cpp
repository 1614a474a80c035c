/*
 * Sorts a port name by its scheme and, for the two TCP schemes, splits the rest into host and
 * port. The checkers share one convention: they return a message saying what is wrong, or an empty
 * string when nothing is. endpointProblem() picks the bracketed or the plain form and passes the
 * pieces to the IPv6, host and port checks; parsePortName() turns the first message into the error
 * and resets the fields. Nothing is resolved or opened.
 */
#include "endpoint.h"

#include <cstddef>

namespace zentravo::net {

namespace {

// ASCII only and independent of the locale, so a name parses the same everywhere.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isAlnum(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isHex(char c)
{
    return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
}

// A character as a message shows it: itself when printable, else its code.
std::string shown(char c)
{
    // Through unsigned char, since a plain char may be signed and a negative value would index
    // outside `digits`. Byte 0xC3 gives digits 12 and 3, "byte 0xC3"; a space also shows as its
    // code, being invisible in quotes.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7F) {
        return std::string("'") + c + "'";
    }
    const char digits[] = "0123456789ABCDEF";
    return std::string("byte 0x") + digits[u >> 4] + digits[u & 0x0F];
}

// The first character of `text` that `allowed` refuses, or none.
template <typename Allowed>
const char* firstRefused(const std::string& text, Allowed allowed)
{
    // Iterates by reference so that the returned pointer points into `text`; it is valid only as
    // long as that string is.
    for (const char& c : text) {
        if (!allowed(c)) {
            return &c;
        }
    }
    return nullptr;
}

// An IPv6 address as written in brackets, with an optional zone ("fe80::1%eth0"). Whether it is
// a valid address is the resolver's to say; this keeps out what cannot be one.
std::string ipv6Problem(const std::string& text)
{
    if (text.empty()) {
        return "nothing between '[' and ']'";
    }
    const std::size_t percent = text.find('%');
    // Without a '%', `percent` is npos and the whole text is the address.
    const std::string address = text.substr(0, percent);
    if (address.find(':') == std::string::npos) {
        return "'[" + text + "]' is not an IPv6 address; brackets are for those alone";
    }
    if (const char* bad = firstRefused(address, [](char c) { return isHex(c) || c == ':' || c == '.'; })) {
        return shown(*bad) + " in the IPv6 address";
    }
    if (percent != std::string::npos) {
        const std::string zone = text.substr(percent + 1);
        if (zone.empty()) {
            return "no zone after '%' in the IPv6 address";
        }
        if (const char* bad = firstRefused(zone, [](char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; })) {
            return shown(*bad) + " in the IPv6 address's zone";
        }
    }
    return {};
}

std::string hostProblem(const std::string& host)
{
    if (host.empty()) {
        return "no host";
    }
    if (const char* bad = firstRefused(host, [](char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_'; })) {
        // Reached by names such as "plc[1]:502", where the bracket isn't the first character and
        // so didn't select the IPv6 form.
        if (*bad == '[' || *bad == ']') {
            return "a bracket outside a bracketed IPv6 address, as in [::1]:502";
        }
        return shown(*bad) + " in the host name";
    }
    return {};
}

// Decimal 1-65535, digits only.
std::string portProblem(const std::string& text, std::uint16_t& port)
{
    if (text.empty()) {
        return "no port";
    }
    if (firstRefused(text, isDigit) != nullptr) {
        return "port is not a number: '" + text + "'";
    }
    unsigned long value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Stopping here keeps a long run of digits from overflowing: "99999999999" ends at 99999
        // and is refused. Leading zeros do no harm, "00502" is 502.
        if (value > 65535) {
            break;
        }
    }
    if (value < 1 || value > 65535) {
        return "port out of range (1-65535): " + text;
    }
    port = static_cast<std::uint16_t>(value);
    return {};
}

// Fills `parsed` as it goes, so after a problem the host and literal may already be set; the
// caller has to clear them.
std::string endpointProblem(const std::string& rest, PortName& parsed)
{
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            return "no ']' after the IPv6 address";
        }
        parsed.host = rest.substr(1, close - 1);
        parsed.literal = true;
        std::string problem = ipv6Problem(parsed.host);
        if (!problem.empty()) {
            return problem;
        }
        const std::string after = rest.substr(close + 1);
        if (after.empty()) {
            return "no port";
        }
        if (after[0] != ':') {
            return shown(after[0]) + " after ']' where ':PORT' belongs";
        }
        portText = after.substr(1);
    } else {
        const std::size_t colon = rest.find(':');
        // With no colon both searches give npos and are equal, so the host is checked first and
        // the missing port reported after it. An unbracketed "::1:502" is refused, as nothing
        // shows where the address ends.
        if (colon != rest.rfind(':')) {
            return "more than one ':'; an IPv6 address goes in brackets, as in [::1]:502";
        }
        parsed.host = rest.substr(0, colon);
        std::string problem = hostProblem(parsed.host);
        if (!problem.empty()) {
            return problem;
        }
        if (colon == std::string::npos) {
            return "no port";
        }
        portText = rest.substr(colon + 1);
    }
    return portProblem(portText, parsed.port);
}

// The scheme of a name written as SCHEME://..., a letter and then letters, digits, '+', '-' or
// '.'; empty when the name is not written so.
std::string unknownScheme(const std::string& name)
{
    const std::size_t end = name.find("://");
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (end == std::string::npos || end == 0 || !letter(name[0])) {
        return {};
    }
    for (std::size_t i = 1; i < end; ++i) {
        const char c = name[i];
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return {};
        }
    }
    return name.substr(0, end);
}

}  // namespace

PortName parsePortName(const std::string& name)
{
    PortName parsed;
    std::string scheme;
    if (startsWithNoCase(name, "tcp://")) {
        parsed.scheme = Scheme::tcp;
        scheme = "tcp";
    } else if (startsWithNoCase(name, "mbtcp://")) {
        parsed.scheme = Scheme::mbtcp;
        scheme = "mbtcp";
    } else {
        const std::string unknown = unknownScheme(name);
        if (!unknown.empty()) {
            parsed.scheme = Scheme::unknown;
            parsed.error = "unknown scheme '" + unknown +
                           "://'; known: tcp://HOST:PORT, mbtcp://HOST:PORT, or a serial port's name";
        }
        return parsed;
    }
    const std::string problem = endpointProblem(name.substr(scheme.size() + 3), parsed);
    if (!problem.empty()) {
        parsed.error = problem + "; expected " + scheme + "://HOST:PORT or " + scheme + "://[IPV6]:PORT";
        // Leaves no half-parsed endpoint beside the error. The scheme stays, so the caller can
        // still tell a faulty TCP name from a serial one.
        parsed.host.clear();
        parsed.literal = false;
        parsed.port = 0;
    }
    return parsed;
}

}  // namespace zentravo::net
