/*
 * Turns text into checked values: a list of slave addresses, and a host with a port to listen on.
 * Both parsers read numbers through one strict digit reader, whose -1 they turn into
 * std::invalid_argument with a message fit to show. Nothing is kept between calls.
 */
#include "zentravo/sim/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zentravo::sim {

namespace {

// A whole decimal number within `low`-`high`, or -1 when the text is none.
long number(const std::string& text, long low, long high)
{
    // std::stol alone would take leading spaces, a sign or trailing text, and throw on overflow;
    // digits only, at most six, rule all that out. Leading zeros count: "000017" is 17, "0000017"
    // is refused.
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return -1;
    }
    const long value = std::stol(text);
    return value >= low && value <= high ? value : -1;
}

long address(const std::string& text)
{
    // Reached by an empty list, "1,,2", a trailing comma, or a half-open range such as "5-".
    if (text.empty()) {
        throw std::invalid_argument("an address is missing");
    }
    const long value = number(text, 1, 247);
    if (value < 0) {
        throw std::invalid_argument("'" + text + "' is not an address 1-247");
    }
    return value;
}

}  // namespace

std::vector<std::uint8_t> parseSlaveList(const std::string& text)
{
    std::vector<std::uint8_t> addresses;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        // Without a dash, the npos length takes the whole item. "1-2-3" fails below, since "2-3"
        // is not all digits.
        const long first = address(item.substr(0, dash));
        const long last = dash == std::string::npos ? first : address(item.substr(dash + 1));
        if (last < first) {
            throw std::invalid_argument("the range " + item + " runs backwards");
        }
        // "1,3-5" gives 1, 3, 4, 5, in the order written; "1-3,2" throws at the second 2.
        for (long a = first; a <= last; ++a) {
            if (std::find(addresses.begin(), addresses.end(), a) != addresses.end()) {
                throw std::invalid_argument(std::to_string(a) + " is listed twice");
            }
            addresses.push_back(static_cast<std::uint8_t>(a));
        }
        if (comma == std::string::npos) {
            return addresses;
        }
        start = comma + 1;
    }
}

ListenAddress parseListenAddress(const std::string& text)
{
    ListenAddress result;
    // Text without a colon is all port, and the host keeps its default.
    std::string port = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            throw std::invalid_argument("an IPv6 address in brackets needs a port after it: [ADDR]:PORT");
        }
        // For "[::1]:502", close is 4: the host is "::1" and the port "502".
        result.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr binary{};
        if (::inet_pton(AF_INET6, result.host.c_str(), &binary) != 1) {
            throw std::invalid_argument("'" + result.host + "' is not a numeric IPv6 address");
        }
    } else if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        // An unbracketed "::1" splits at its first colon, leaving an empty host that inet_pton
        // refuses.
        result.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr binary{};
        if (::inet_pton(AF_INET, result.host.c_str(), &binary) != 1) {
            throw std::invalid_argument("'" + result.host + "' is not a numeric IPv4 address (IPv6 goes in brackets)");
        }
    }
    // Port 0 passes: bind() then picks a free one.
    const long value = number(port, 0, 65535);
    if (value < 0) {
        throw std::invalid_argument("'" + port + "' is not a port 0-65535");
    }
    result.port = static_cast<std::uint16_t>(value);
    return result;
}

}  // namespace zentravo::sim
