#pragma once
// The console's requests as the page sends them, read strictly against the library's limits: a
// request that names an unknown field, a field of the wrong type or a value out of range is
// refused with the reason, before anything goes to the line.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/serial_transport.h"

namespace zentravo::web {

// A request body larger than this is refused unread.
constexpr std::size_t kMaxRequestBytes = 4096;

struct MoveRequest {
    std::vector<int> slaves;  // one: that controller alone; several: started together
    MotionBlock motion;
};

struct RegisterRead {
    int slave = 0;
    std::uint16_t first = 0;
    int count = 1;
};

struct RegisterWrite {
    int slave = 0;
    std::uint16_t reg = 0;
    std::uint16_t value = 0;
};

// What to scan: the library's plan (zentravo/scan.h) where a field is left out.
struct ScanRequest {
    std::vector<int> slaves;
    std::vector<int> bauds;
    std::vector<Parity> parities;
};

// A request, or why it was refused.
template <typename T>
using Read = std::variant<T, std::string>;

// {"slaves": [N...], "position": P, "speed", "force", "a", "b"}: the slaves among `line`'s,
// none twice; a value left out takes the library's default.
Read<MoveRequest> readMove(const std::string& body, const std::vector<int>& line);
// A move for the bridges (broker mode): the controllers by their names, the command's fields.
struct BrokerMove {
    std::vector<std::string> names;  // the first gets the command; with `together`, the others are its group's
    std::int32_t position = 0;
    int speed = 0;
    int force = 0;
    std::string together;  // the bridge's group; empty: the one controller alone
};

// {"slaves": ["NAME"...], "position": P, "speed", "force"[, "together": "GROUP"]}: names among
// `known`, none twice; one of them unless `together` names the bridge's group. Speed and force
// left out take the library's defaults; A and B are the bridge's own, so they are refused.
Read<BrokerMove> readBrokerMove(const std::string& body, const std::vector<std::string>& known);

// {"slave": N, "register": R, "count": C}; count 1 when left out.
Read<RegisterRead> readRegisterRead(const std::string& body, const std::vector<int>& line);
// {"slave": N, "register": R, "value": V}.
Read<RegisterWrite> readRegisterWrite(const std::string& body, const std::vector<int>& line);

// {"slaves": [N...], "bauds": [B...], "parities": ["none", "even", "odd"...]}: any slave
// address, each once; every field optional. Bauds and parities only for a serial line
// (`network`: a tcp:// or mbtcp:// port).
Read<ScanRequest> readScan(const std::string& body, bool network);

}  // namespace zentravo::web
