#pragma once
// The three transactions the transaction benchmarks measure: through the client, through
// libmodbus, and the frames a master without either sends for them, with its raw line.

#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/modbus_rtu.h"

namespace bench {

enum class Op { readPosition, readSpeed, moveTo };
inline const Op kOps[] = {Op::readPosition, Op::readSpeed, Op::moveTo};

inline const char* opName(Op op)
{
    switch (op) {
    case Op::readPosition:
        return "readPosition";
    case Op::readSpeed:
        return "readSpeed";
    case Op::moveTo:
        return "moveTo";
    }
    return "?";
}

// moveTo with its trigger clear: the same 23-byte frame as a motion command, without the
// console line that a triggered move prints.
inline const RegisterValues kMotionBlock = {0, 9000, 50, 25, 60, 60, 0};

inline ModbusFrame requestFor(Op op, int slave)
{
    switch (op) {
    case Op::readPosition:
        return zentravo::rtu::buildReadHoldingRegisters(slave, 0x0418, 2);
    case Op::readSpeed:
        return zentravo::rtu::buildReadHoldingRegisters(slave, 0x041A, 1);
    case Op::moveTo:
        return zentravo::rtu::buildWriteMultipleRegisters(slave, 0x0102, kMotionBlock);
    }
    return {};
}

// The reply's RTU frame length: address, PDU, CRC.
inline std::size_t replySize(Op op)
{
    return op == Op::readPosition ? 9 : op == Op::readSpeed ? 7 : 8;
}

// One of the transactions through the client; what the reads return is added to `sink`, so that
// no read is optimised away.
inline void runClient(Zentravo_p_rtu_Servo& client, Op op, long long& sink)
{
    switch (op) {
    case Op::readPosition:
        sink += client.readPosition();
        break;
    case Op::readSpeed:
        sink += client.readSpeed();
        break;
    case Op::moveTo:
        client.moveTo(0, 50, 25, 60, 60, false);
        break;
    }
}

// One of the transactions through libmodbus, the reference master; throws on any failure.
inline void runLibmodbus(modbus_t* ctx, Op op)
{
    std::uint16_t regs[2] = {};
    int rc = 0;
    int want = 0;
    switch (op) {
    case Op::readPosition:
        want = 2;
        rc = modbus_read_registers(ctx, 0x0418, 2, regs);
        break;
    case Op::readSpeed:
        want = 1;
        rc = modbus_read_registers(ctx, 0x041A, 1, regs);
        break;
    case Op::moveTo:
        want = static_cast<int>(kMotionBlock.size());
        rc = modbus_write_registers(ctx, 0x0102, want, kMotionBlock.data());
        break;
    }
    if (rc != want) {
        throw std::runtime_error(std::string("libmodbus ") + opName(op) + ": " + modbus_strerror(errno));
    }
}

// Closes and frees a libmodbus context, if there is one.
inline void closeLibmodbus(modbus_t*& ctx)
{
    if (ctx != nullptr) {
        modbus_close(ctx);
        modbus_free(ctx);
        ctx = nullptr;
    }
}

// The port of a master without the client: raw at 115200 bit/s, nothing pending when opened.
// The sizes are the benchmarks' own, at most 256 bytes.
class RawLine {
public:
    RawLine() = default;
    ~RawLine() { close(); }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    void open(const std::string& path)
    {
        close();
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios tio{};
        if (fd_ < 0 || ::tcgetattr(fd_, &tio) != 0) {
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        }
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, B115200);
        ::tcsetattr(fd_, TCSANOW, &tio);
        ::tcflush(fd_, TCIOFLUSH);
    }
    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // The least a master can do: writes the request, reads exactly `replyBytes` (at most 256),
    // each byte within 1 s, and checks the reply's slave address and CRC; throws on any failure.
    void exchange(const ModbusFrame& request, std::size_t replyBytes)
    {
        if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("raw write failed");
        }
        std::uint8_t reply[256];
        std::size_t got = 0;
        while (got < replyBytes) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 1000) <= 0) {
                throw std::runtime_error("raw read timed out");
            }
            const ssize_t n = ::read(fd_, reply + got, replyBytes - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EAGAIN) {
                throw std::runtime_error("raw read failed");
            }
        }
        const std::uint16_t crc = static_cast<std::uint16_t>(reply[replyBytes - 2] | (reply[replyBytes - 1] << 8));
        if (reply[0] != request[0] || crc != zentravo::rtu::crc16(reply, replyBytes - 2)) {
            throw std::runtime_error("raw reply from the wrong slave or with a bad CRC");
        }
    }

private:
    int fd_ = -1;
};

}  // namespace bench
