// The simulator's Modbus TCP mode against an independent master, libmodbus: reads, writes, the
// trigger and exceptions for the slaves behind one listener, each with its own registers. Every
// request is bounded by a 500 ms response timeout, on 127.0.0.1 only.

#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zentravo/sim/options.h"
#include "zentravo/sim/server.h"

using namespace zentravo::sim;

namespace {

struct ContextDeleter {
    void operator()(modbus_t* context) const
    {
        modbus_close(context);
        modbus_free(context);
    }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

// A libmodbus TCP master connected to the simulator's "127.0.0.1:PORT".
Context connectTo(const std::string& address)
{
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    Context context(modbus_new_tcp("127.0.0.1", port));
    if (!context) {
        return context;
    }
    modbus_set_response_timeout(context.get(), 0, 500000);
    if (modbus_connect(context.get()) != 0) {
        context.reset();
    }
    return context;
}

}  // namespace

TEST(LibmodbusTcp, SlavesBehindOneListener)
{
    ServerSettings settings;
    settings.addresses = parseSlaveList("1-3");
    BackgroundSimulator sim(TcpFraming::mbap, settings);
    const Context master = connectTo(sim.path());
    ASSERT_TRUE(master) << modbus_strerror(errno);

    // Slave 2 alone gets a motion; its trigger word reads back 0.
    ASSERT_EQ(modbus_set_slave(master.get(), 2), 0);
    const std::uint16_t motion[7] = {0, 2000, 100, 25, 60, 60, 1};
    ASSERT_EQ(modbus_write_registers(master.get(), 0x0102, 7, motion), 7) << modbus_strerror(errno);
    ASSERT_EQ(modbus_write_register(master.get(), 0x0106, 5), 1) << modbus_strerror(errno);
    std::uint16_t block[7] = {};
    ASSERT_EQ(modbus_read_registers(master.get(), 0x0102, 7, block), 7) << modbus_strerror(errno);
    EXPECT_EQ((std::vector<std::uint16_t>(block, block + 7)), (std::vector<std::uint16_t>{0, 2000, 100, 25, 5, 60, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 2000 units at full speed: 200 ms

    struct Case {
        int slave;
        std::uint16_t position;
        std::uint16_t speed;
    };
    for (const Case& c : {Case{1, 0, 0}, Case{2, 2000, 100}, Case{3, 0, 0}}) {
        SCOPED_TRACE("slave " + std::to_string(c.slave));
        ASSERT_EQ(modbus_set_slave(master.get(), c.slave), 0);
        std::uint16_t reported[4] = {};
        ASSERT_EQ(modbus_read_registers(master.get(), 0x0418, 4, reported), 4) << modbus_strerror(errno);
        EXPECT_EQ(reported[1], c.position);
        std::uint16_t speed = 0;
        ASSERT_EQ(modbus_read_registers(master.get(), 0x0104, 1, &speed), 1) << modbus_strerror(errno);
        EXPECT_EQ(speed, c.speed);
    }

    // Exceptions reach libmodbus as such.
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(master.get(), 0x0000, 1, &value), -1);
    EXPECT_EQ(errno, EMBXILADD);
    std::uint8_t id[16] = {};
    EXPECT_EQ(modbus_report_slave_id(master.get(), sizeof id, id), -1);
    EXPECT_EQ(errno, EMBXILFUN);

    // A unit not behind the listener never answers; the next request is answered again.
    ASSERT_EQ(modbus_set_slave(master.get(), 4), 0);
    EXPECT_EQ(modbus_read_registers(master.get(), 0x0418, 1, &value), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(modbus_set_slave(master.get(), 3), 0);
    EXPECT_EQ(modbus_read_registers(master.get(), 0x0418, 1, &value), 1) << modbus_strerror(errno);
}

// A master that connects anew after another closed finds the slaves as they were left.
TEST(LibmodbusTcp, ConnectionsOneAfterAnother)
{
    BackgroundSimulator sim(TcpFraming::mbap);
    for (std::uint16_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("connection " + std::to_string(round));
        const Context master = connectTo(sim.path());
        ASSERT_TRUE(master) << modbus_strerror(errno);
        ASSERT_EQ(modbus_set_slave(master.get(), 1), 0);
        std::uint16_t speed = 0;
        ASSERT_EQ(modbus_read_registers(master.get(), 0x0104, 1, &speed), 1) << modbus_strerror(errno);
        EXPECT_EQ(speed, round - 1);
        ASSERT_EQ(modbus_write_register(master.get(), 0x0104, round), 1) << modbus_strerror(errno);
    }
}
