#include <gtest/gtest.h>

#include "zentravo/modbus_rtu.h"

namespace rtu = zentravo::rtu;

TEST(Crc, WorkedFrame)
{
    EXPECT_EQ(rtu::buildReadHoldingRegisters(1, 0x0418, 2), (ModbusFrame{0x01, 0x03, 0x04, 0x18, 0x00, 0x02, 0x45, 0x3C}));
}
