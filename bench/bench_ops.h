#pragma once
// The three transactions the transaction benchmarks measure, as the client's operations issue
// them, and the frames a master without the client sends for them.

#include <cstddef>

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

}  // namespace bench
