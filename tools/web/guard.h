#pragma once
// Who may ask the console for what: the token every request carries when one is set, and the
// origin of a request that changes something, so that a page of another site that a browser has
// open cannot move a controller through it.

#include <cstdint>
#include <optional>
#include <string>

namespace zentravo::web {

// The header that carries the token.
constexpr const char* kTokenHeader = "X-Zentravo-Token";

// Whether `given` is `expected`, in a time that depends on the expected token's length only.
bool sameToken(const std::string& given, const std::string& expected);

// The parts of a request the guard looks at; a header left out is nullopt.
struct RequestFacts {
    bool changes = false;  // a POST
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> contentType;
    std::optional<std::string> token;
};

struct GuardSettings {
    std::string listenHost;  // as --listen names it
    std::uint16_t listenPort = 0;
    std::optional<std::string> token;  // required of every request when set
};

// Why the request is refused, with its HTTP status; nothing when it may go on.
struct Refusal {
    int status = 403;
    std::string reason;
};
std::optional<Refusal> check(const GuardSettings& settings, const RequestFacts& request);

}  // namespace zentravo::web
