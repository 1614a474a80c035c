#include "guard.h"

#include <algorithm>
#include <cctype>

#include "options.h"

namespace zentravo::web {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string withPort(const std::string& host, std::uint16_t port)
{
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A loopback listener answers a name only this machine resolves to it; any other Host is a
// page of another site that a name of its own points here (DNS rebinding).
bool hostAllowed(const GuardSettings& settings, const std::string& host)
{
    if (!isLoopback(settings.listenHost)) {
        return true;
    }
    const std::string given = lower(host);
    for (const char* name : {"127.0.0.1", "localhost", "::1"}) {
        if (given == withPort(name, settings.listenPort)) {
            return true;
        }
    }
    return given == lower(withPort(settings.listenHost, settings.listenPort));
}

}  // namespace

bool sameToken(const std::string& given, const std::string& expected)
{
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference = static_cast<unsigned char>(difference | (other ^ static_cast<unsigned char>(expected[i])));
    }
    return difference == 0;
}

std::optional<Refusal> check(const GuardSettings& settings, const RequestFacts& request)
{
    if (!request.host || !hostAllowed(settings, *request.host)) {
        return Refusal{403, "this console is not served under the name '" + request.host.value_or("") + "'"};
    }
    if (settings.token && (!request.token || !sameToken(*request.token, *settings.token))) {
        return Refusal{401, std::string("a valid token is required (header ") + kTokenHeader + ")"};
    }
    if (!request.changes) {
        return std::nullopt;
    }
    // A browser names the page's origin on every POST; a page of this console has the Host's.
    if (request.origin && lower(*request.origin) != "http://" + lower(*request.host)) {
        return Refusal{403, "a request from another origin (" + *request.origin + ") is refused"};
    }
    // A page of another site can send a form or text/plain without asking; JSON it cannot.
    if (!request.contentType || lower(*request.contentType).rfind("application/json", 0) != 0) {
        return Refusal{415, "a request that changes something must be application/json"};
    }
    return std::nullopt;
}

}  // namespace zentravo::web
