/*
 * Turns a slave address that isSlaveAddress() rejects into a valueOutOfRange error whose message
 * gives the address and both limits.
 */
#include "zentravo/slave_address.h"

#include <string>

#include "zentravo/error.h"

namespace zentravo {

void checkSlaveAddress(int slaveId)
{
    if (!isSlaveAddress(slaveId)) {
        throw Error(Errc::valueOutOfRange, "Value out of range: slave " + std::to_string(slaveId) + " (" +
                                               std::to_string(kFirstSlave) + " to " + std::to_string(kLastSlave) +
                                               ")");
    }
}

}  // namespace zentravo
