#pragma once
/// \file
/// Which slave addresses a request to one controller may carry: the one rule the bus, the
/// client, the programs and the Python package check.

namespace zentravo {

/// The lowest unicast slave address.
constexpr int kFirstSlave = 1;
/// The highest unicast slave address; 248-255 are reserved, and 0 is the broadcast, which only
/// the broadcast calls (Bus::broadcastWriteSingleRegister, triggerTogether) send.
constexpr int kLastSlave = 247;

/// Whether `slaveId` is a unicast address, kFirstSlave to kLastSlave. Nothing else goes on the
/// wire as one: only the low 8 bits would be sent, so 0 and 256 would reach every controller
/// and 257 controller 1.
constexpr bool isSlaveAddress(int slaveId) noexcept
{
    return slaveId >= kFirstSlave && slaveId <= kLastSlave;
}

/// Throws zentravo::Error with Errc::valueOutOfRange, "Value out of range: slave N (1 to 247)",
/// unless isSlaveAddress(slaveId).
void checkSlaveAddress(int slaveId);

}  // namespace zentravo
