// The SDK over mbtcp:// against a Modbus TCP server that is not the simulator: libmodbus's own
// slave with a plain register map, served on a thread of this test on 127.0.0.1. What the SDK
// writes must land in the map as libmodbus decodes it, and what the test puts there must come back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"

namespace {

// Holding registers 0x0000-0x041B: the motion block and the reported values, and nothing beyond.
constexpr int kRegisters = 0x041C;

struct ContextDeleter {
    void operator()(modbus_t* context) const { modbus_free(context); }
};
struct MappingDeleter {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A port of 127.0.0.1 free a moment ago: the system's pick for a socket bound to port 0, which
// modbus_tcp_listen cannot be asked for. Another program may take it before it is listened on.
int recentlyFreePort()
{
    const Socket probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (probe.get() < 0 || ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// libmodbus as a Modbus TCP slave answering from its register map, one connection at a time,
// on a thread of its own while this object lives. The map is only touched under the lock.
class LibmodbusServer {
public:
    LibmodbusServer() : mapping_(modbus_mapping_new(0, 0, kRegisters, 0))
    {
        if (!mapping_) {
            failure_ = std::string("modbus_mapping_new: ") + modbus_strerror(errno);
            return;
        }
        // The port found free may be taken before it is listened on: a few tries, each with a new one.
        for (int attempt = 0; attempt < 5 && listener_ < 0; ++attempt) {
            port_ = recentlyFreePort();
            if (port_ < 0) {
                failure_ = std::string("no free port: ") + std::strerror(errno);
                return;
            }
            context_.reset(modbus_new_tcp("127.0.0.1", port_));
            if (!context_) {
                failure_ = std::string("modbus_new_tcp: ") + modbus_strerror(errno);
                return;
            }
            listener_ = modbus_tcp_listen(context_.get(), 1);
            if (listener_ < 0) {
                failure_ = "modbus_tcp_listen on port " + std::to_string(port_) + ": " + modbus_strerror(errno);
            }
        }
        if (listener_ < 0) {
            return;
        }
        failure_.clear();
        // modbus_receive then returns now and then, so the thread sees that it is to stop.
        modbus_set_indication_timeout(context_.get(), 0, 50000);
        thread_ = std::thread([this] { serve(); });
    }
    ~LibmodbusServer()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }
    LibmodbusServer(const LibmodbusServer&) = delete;
    LibmodbusServer& operator=(const LibmodbusServer&) = delete;

    // Empty when the server listens.
    const std::string& failure() const { return failure_; }
    int port() const { return port_; }

    void set(int reg, const std::vector<std::uint16_t>& values)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < values.size(); ++i) {
            mapping_->tab_registers[static_cast<std::size_t>(reg) + i] = values[i];
        }
    }
    std::vector<std::uint16_t> get(int reg, int count) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::uint16_t* first = mapping_->tab_registers + reg;
        return std::vector<std::uint16_t>(first, first + count);
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd incoming{listener_, POLLIN, 0};
            const int ready = ::poll(&incoming, 1, 50);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (ready <= 0) {
                continue;
            }
            int listener = listener_;
            if (modbus_tcp_accept(context_.get(), &listener) < 0) {
                continue;
            }
            serveConnection();
            modbus_close(context_.get());
        }
    }
    void serveConnection()
    {
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            const int length = modbus_receive(context_.get(), request);
            if (length > 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (modbus_reply(context_.get(), request, length, mapping_.get()) < 0) {
                    return;
                }
            } else if (length < 0 && errno != ETIMEDOUT) {
                return;  // closed by the client, or broken
            }
        }
    }

    std::unique_ptr<modbus_mapping_t, MappingDeleter> mapping_;
    std::unique_ptr<modbus_t, ContextDeleter> context_;
    int listener_ = -1;
    int port_ = -1;
    std::string failure_;
    mutable std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

template <typename Operation>
void expectException(Operation operation, std::uint8_t code, const std::string& detail)
{
    try {
        operation();
        ADD_FAILURE() << "no exception";
    } catch (const zentravo::Error& error) {
        EXPECT_EQ(error.code(), zentravo::Errc::modbusException) << error.what();
        EXPECT_EQ(error.exceptionCode(), code) << error.what();
        EXPECT_EQ(error.detail(), detail);
    }
}

}  // namespace

TEST(SdkAgainstLibmodbusServer, WritesLandInTheMapAndReadsComeFromIt)
{
    LibmodbusServer server;
    ASSERT_EQ(server.failure(), "");
    // Position -123456, speed -25 % (opening), current 17.
    server.set(0x0418, {0xFFFE, 0x1DC0, 0xFFE7, 17});

    const std::shared_ptr<zentravo::Bus> bus =
        zentravo::Bus::open("mbtcp://127.0.0.1:" + std::to_string(server.port()), {}, 0.5);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    Zentravo_p_rtu_Servo servo(bus, 1);
    std::vector<std::string> lines;
    servo.setOutput([&lines](zentravo::Channel, const std::string& line) { lines.push_back(line); });

    servo.moveTo(-70000, 30, 40, 5, -6, true);
    // A plain register map keeps the trigger word as written.
    EXPECT_EQ(server.get(0x0102, 7), (std::vector<std::uint16_t>{0xFFFE, 0xEE90, 30, 40, 5, 0xFFFA, 1}));
    EXPECT_EQ(lines, (std::vector<std::string>{"已触发运动到位置 -70000，速度 30%，力 40%"}));
    EXPECT_EQ(servo.readHoldingRegisters(0x0102, 7), (RegisterValues{0xFFFE, 0xEE90, 30, 40, 5, 0xFFFA, 1}));

    const zentravo::Status status = servo.readStatus();
    EXPECT_EQ(status.position, -123456);
    EXPECT_EQ(status.speed, -25);
    EXPECT_EQ(status.current, 17);
    EXPECT_EQ(servo.readPosition(), -123456);
    EXPECT_EQ(servo.readSpeed(), -25);
    EXPECT_EQ(servo.readCurrent(), 17);

    servo.writeSingleRegister(0x0105, 77);
    EXPECT_EQ(server.get(0x0104, 3), (std::vector<std::uint16_t>{30, 77, 5}));
    server.set(0x041B, {0x8000});
    EXPECT_EQ(servo.readCurrent(), -32768);

    // Beyond the map libmodbus answers exception 2, illegal data address.
    expectException([&] { servo.readRegister(kRegisters); }, 2, "Response data length mismatch");
    expectException([&] { servo.writeSingleRegister(0x0500, 1); }, 2, "Modbus exception (code 2)");
    expectException([&] { servo.writeMultipleRegisters(0x041A, {1, 2, 3}); }, 2, "Modbus exception (code 2)");
    EXPECT_EQ(server.get(0x041A, 2), (std::vector<std::uint16_t>{0xFFE7, 0x8000})) << "a refused write changed the map";
    // An exception is a whole answer: the connection goes on.
    EXPECT_EQ(servo.readPosition(), -123456);
}
