// Systems without file events for a terminal: nothing is watched, and a flag a killed client
// left set stays until the simulator ends.

#include "zentravo/sim/server.h"

namespace zentravo::sim {

ClientWatch ClientWatch::start(const std::string&, int)
{
    return ClientWatch();
}

bool ClientWatch::update()
{
    return false;
}

}  // namespace zentravo::sim
