// Cost per call of the pure framing code, for each frame the client sends or receives:
// CRC, request building, reply checks and the reply length that length framing uses.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "zentravo/modbus_rtu.h"

namespace rtu = zentravo::rtu;

namespace {

ModbusFrame withCrc(ModbusFrame frame)
{
    rtu::appendCrc(frame);
    return frame;
}

// A frame of `size` bytes, CRC included, with arbitrary content.
ModbusFrame frameOfSize(std::size_t size)
{
    ModbusFrame frame(size - 2);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<std::uint8_t>(i * 37 + 1);
    }
    return withCrc(frame);
}

// Sizes on the wire: exception reply 5, read-of-1 reply 7, read request and write replies 8,
// read-of-2 reply 9, 2-register write 13, the 7-register motion block write 23, the longest 256.
void crcSizes(benchmark::internal::Benchmark* b)
{
    for (int size : {5, 7, 8, 9, 13, 23, 256}) {
        b->Arg(size);
    }
}

void BM_Crc16(benchmark::State& state)
{
    const ModbusFrame frame = frameOfSize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtu::crc16(frame.data(), frame.size() - 2));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (state.range(0) - 2));
}
BENCHMARK(BM_Crc16)->Apply(crcSizes);

void BM_BuildReadHoldingRegisters(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtu::buildReadHoldingRegisters(1, 0x0418, 2));
    }
}
BENCHMARK(BM_BuildReadHoldingRegisters);

void BM_BuildWriteSingleRegister(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtu::buildWriteSingleRegister(1, 0x0108, 1));
    }
}
BENCHMARK(BM_BuildWriteSingleRegister);

// 2 values: setTargetPosition (13 bytes); 7 values: moveTo (23 bytes).
void BM_BuildWriteMultipleRegisters(benchmark::State& state)
{
    const RegisterValues values(static_cast<std::size_t>(state.range(0)), 0x1234);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtu::buildWriteMultipleRegisters(1, 0x0102, values));
    }
}
BENCHMARK(BM_BuildWriteMultipleRegisters)->Arg(2)->Arg(7);

// checkReply then checkReadReply, as the client runs them on a read of n registers.
void BM_CheckReadReply(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    ModbusFrame body{0x01, 0x03, static_cast<std::uint8_t>(2 * count)};
    for (int i = 0; i < 2 * count; ++i) {
        body.push_back(static_cast<std::uint8_t>(i));
    }
    const ModbusFrame reply = withCrc(body);
    RegisterValues values;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtu::checkReply(reply, 1).ok());
        benchmark::DoNotOptimize(rtu::checkReadReply(reply, count, values).ok());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CheckReadReply)->Arg(1)->Arg(2);

const ModbusFrame kMotionRequest = rtu::buildWriteMultipleRegisters(1, 0x0102, {0, 9000, 50, 25, 60, 60, 1});

void BM_CheckWriteReply(benchmark::State& state)
{
    const ModbusFrame reply = withCrc({0x01, 0x10, 0x01, 0x02, 0x00, 0x07});
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtu::checkReply(reply, 1).ok());
        benchmark::DoNotOptimize(rtu::checkWriteReply(reply, kMotionRequest).ok());
    }
}
BENCHMARK(BM_CheckWriteReply);

// The failing path builds a detail text: what a rejected exception reply costs.
void BM_CheckExceptionReply(benchmark::State& state)
{
    const ModbusFrame reply = withCrc({0x01, 0x90, 0x02});
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtu::checkReply(reply, 1).ok());
        benchmark::DoNotOptimize(rtu::checkWriteReply(reply, kMotionRequest).ok());
    }
}
BENCHMARK(BM_CheckExceptionReply);

void BM_ExpectedReplyLength(benchmark::State& state)
{
    const ModbusFrame request = rtu::buildReadHoldingRegisters(1, 0x0418, 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtu::expectedReplyLength(request, 0x01, 0x03));
    }
}
BENCHMARK(BM_ExpectedReplyLength);

}  // namespace

BENCHMARK_MAIN();
