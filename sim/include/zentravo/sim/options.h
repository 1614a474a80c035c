#pragma once
// The values of the simulator's options that are more than a number.

#include <cstdint>
#include <string>
#include <vector>

namespace zentravo::sim {

// The slave addresses of a list such as "1,2,3" or "1-4,7": each 1-247, none twice, in the order
// given. Throws std::invalid_argument saying what is wrong.
std::vector<std::uint8_t> parseSlaveList(const std::string& text);

// Where to listen for TCP connections.
struct ListenAddress {
    std::string host = "127.0.0.1";  // numeric IPv4 or IPv6, without brackets
    std::uint16_t port = 0;          // 0: a free one, picked by the system
};
// "[ADDR:]PORT": ADDR a numeric IPv4 address, or an IPv6 address in brackets ("[::1]:1502");
// PORT 0-65535. Throws std::invalid_argument saying what is wrong.
ListenAddress parseListenAddress(const std::string& text);

}  // namespace zentravo::sim
