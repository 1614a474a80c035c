#include "zentravo/bus.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "milliseconds.h"
#include "zentravo/serial_transport.h"
#include "zentravo/slave_address.h"
#include "zentravo/transports.h"

namespace zentravo {

namespace {

// The gap that ends a reply, and the quiet a settled line must show.
constexpr std::chrono::milliseconds kReplyGap(50);

// The `by` of a read that ends by its own timeouts alone: the first read of a reply, whose
// limit is the one the reply's later reads are held to.
constexpr std::chrono::steady_clock::time_point kOwnLimit = std::chrono::steady_clock::time_point::max();

Timeouts lineTimeouts(double timeoutSeconds)
{
    const std::uint32_t base = toMilliseconds(timeoutSeconds);
    Timeouts timeouts;
    timeouts.readIntervalMs = static_cast<std::uint32_t>(kReplyGap.count());
    timeouts.readTotalMultiplierMs = 10;
    timeouts.readTotalConstantMs = base;
    timeouts.writeTotalMultiplierMs = 10;
    timeouts.writeTotalConstantMs = base;
    return timeouts;
}

void checkCount(const char* what, long long count, int most)
{
    if (count < 1 || count > most) {
        throw Error(Errc::valueOutOfRange, std::string(what) + " count out of range: " + std::to_string(count) +
                                               " (1-" + std::to_string(most) + ")");
    }
}

}  // namespace

Bus::Bus(std::unique_ptr<Transport> transport, double timeoutSeconds)
    : transport_(std::move(transport)), timeouts_(lineTimeouts(timeoutSeconds))
{
}

std::shared_ptr<Bus> Bus::serial(const std::string& portName, int baudRate, double timeoutSeconds)
{
    return std::make_shared<Bus>(makeSerialTransport(portName, baudRate), timeoutSeconds);
}

std::shared_ptr<Bus> Bus::serial(const std::string& portName, const LineSettings& settings, double timeoutSeconds)
{
    return std::make_shared<Bus>(makeSerialTransport(portName, settings), timeoutSeconds);
}

std::shared_ptr<Bus> Bus::open(const std::string& portName, const LineSettings& line, double timeoutSeconds)
{
    return std::make_shared<Bus>(makeTransport(portName, line, timeoutSeconds), timeoutSeconds);
}

Bus::~Bus()
{
    disconnect();
}

bool Bus::connect()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (transport_->isOpen()) {
        return true;
    }
    ConnectFailure failure;
    failure.code = transport_->open();
    switch (failure.code) {
    case Errc::none:
        break;
    case Errc::openFailed:
        failure.osError = transport_->lastError();
        failure.message = "Error opening serial port: " + transport_->name() + " (Error: " +
                          std::to_string(failure.osError) + ")";
        break;
    case Errc::getStateFailed:
        failure.message = "Error getting serial state";
        break;
    default:
        failure.message = "Error setting serial state";
        break;
    }
    if (failure.code != Errc::none) {
        const std::string detail = transport_->openDetail();
        if (!detail.empty()) {
            failure.message += " (" + detail + ")";
        }
    }
    if (failure.code == Errc::none && !transport_->setTimeouts(timeouts_)) {
        transport_->close();
        failure.code = Errc::setTimeoutsFailed;
        failure.message = "Error setting serial timeouts";
    }
    failure_ = failure;
    if (failure.code != Errc::none) {
        return false;
    }
    if (lengthFraming_) {
        transport_->setLowLatency(true);
    }
    // A line in doubt stays so: a late answer to the last connection's question may still come.
    return true;
}

ConnectFailure Bus::lastConnectFailure() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void Bus::disconnect()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // A late answer must not outlive its connection into the next one, or into the next
    // program on the line: it is waited out here while the line can still take it.
    if (lineInDoubt_ && transport_->isOpen()) {
        try {
            settleLine();
        } catch (const Error&) {
            // The line failed while settling; it stays in doubt for the next connection.
        }
    }
    transport_->close();
}

bool Bus::isConnected() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return transport_->isOpen();
}

const std::string& Bus::portName() const
{
    return transport_->name();
}

void Bus::setFrameObserver(FrameObserver observer)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void Bus::setLengthFraming(bool on)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    lengthFraming_ = on;
    if (transport_->isOpen()) {
        transport_->setLowLatency(on);
    }
}

RegisterValues Bus::readHoldingRegisters(int slaveId, std::uint16_t first, int count)
{
    checkSlaveAddress(slaveId);
    checkCount("Read", count, rtu::kMaxReadCount);
    return transact(slaveId, rtu::buildReadHoldingRegisters(slaveId, first, static_cast<std::uint16_t>(count)));
}

void Bus::writeSingleRegister(int slaveId, std::uint16_t reg, std::uint16_t value)
{
    checkSlaveAddress(slaveId);
    transact(slaveId, rtu::buildWriteSingleRegister(slaveId, reg, value));
}

void Bus::writeMultipleRegisters(int slaveId, std::uint16_t first, const RegisterValues& values)
{
    checkSlaveAddress(slaveId);
    checkCount("Write", static_cast<long long>(values.size()), rtu::kMaxWriteCount);
    transact(slaveId, rtu::buildWriteMultipleRegisters(slaveId, first, values));
}

void Bus::broadcastWriteSingleRegister(std::uint16_t reg, std::uint16_t value)
{
    broadcast(rtu::buildWriteSingleRegister(0, reg, value));
}

void Bus::broadcastWriteMultipleRegisters(std::uint16_t first, const RegisterValues& values)
{
    checkCount("Write", static_cast<long long>(values.size()), rtu::kMaxWriteCount);
    broadcast(rtu::buildWriteMultipleRegisters(0, first, values));
}

void Bus::broadcast(const ModbusFrame& request)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!transport_->isOpen()) {
        throw Error(Errc::notConnected, "Not connected");
    }
    const bool mbap = transport_->framing() == Framing::mbap;
    if (!mbap) {
        settleLine();
    }
    waitForLine();
    sendFrame(mbap ? mbap::fromRtu(request, ++transactionId_) : request);
    lineFreeAt_ = Clock::now() + kBroadcastTurnaround;
}

RegisterValues Bus::transact(int slaveId, const ModbusFrame& request)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!transport_->isOpen()) {
        throw Error(Errc::notConnected, "Not connected");
    }
    const bool mbap = transport_->framing() == Framing::mbap;
    ModbusFrame reply;
    if (mbap) {
        waitForLine();
        const std::uint16_t id = ++transactionId_;
        sendFrame(mbap::fromRtu(request, id));
        reply = receiveAdu(id);
    } else {
        settleLine();
        waitForLine();
        sendFrame(request);
        reply = receiveFrame(request);
    }
    RegisterValues values;
    rtu::Check check = rtu::checkReply(reply, slaveId);
    if (check.ok()) {
        check = rtu::checkAnswer(reply, request, values);
    }
    if (!check.ok()) {
        // An exception reply is a whole answer; anything else may have a late answer behind it,
        // which over Modbus TCP its transaction id will tell apart.
        if (check.code != Errc::modbusException && !mbap) {
            lineInDoubt_ = true;
            failedAt_ = Clock::now();
        }
        throw Error(check.code, check.detail, check.exceptionCode);
    }
    return values;
}

void Bus::waitForLine()
{
    // A sleep may end a little early where the system's timer is coarse (seen under Wine).
    for (Clock::time_point now = Clock::now(); now < lineFreeAt_; now = Clock::now()) {
        std::this_thread::sleep_for(lineFreeAt_ - now);
    }
}

void Bus::settleLine()
{
    if (!lineInDoubt_) {
        return;
    }
    const Clock::duration window =
        std::max<Clock::duration>(std::chrono::milliseconds(timeouts_.readTotalConstantMs), kReplyGap);
    const Clock::time_point windowEnd = failedAt_ + window;
    const Clock::time_point giveUp =
        windowEnd + std::chrono::milliseconds(10 * static_cast<long long>(rtu::kMaxFrameSize) +
                                              static_cast<long long>(timeouts_.readTotalConstantMs));
    // Reads that wait a fixed time, whatever arrives in between, up to a whole frame.
    const auto discardFor = [this](Clock::duration span) {
        Timeouts timeouts = timeouts_;
        timeouts.readIntervalMs = 0;
        timeouts.readTotalMultiplierMs = 0;
        timeouts.readTotalConstantMs = static_cast<std::uint32_t>(
            std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(span).count()));
        if (!transport_->setTimeouts(timeouts)) {
            throw Error(Errc::setupFailed, "Error setting serial timeouts");
        }
        std::uint8_t junk[rtu::kMaxFrameSize];
        const Transfer got = transport_->read(junk, sizeof junk);
        if (!got.ok) {
            throw Error(Errc::readFailed, "Read failed");
        }
        return got.count;
    };
    for (Clock::time_point now = Clock::now(); now < windowEnd; now = Clock::now()) {
        discardFor(windowEnd - now);
    }
    while (discardFor(kReplyGap) > 0 && Clock::now() < giveUp) {
    }
    if (!transport_->setTimeouts(timeouts_)) {
        throw Error(Errc::setupFailed, "Error setting serial timeouts");
    }
    lineInDoubt_ = false;
}

void Bus::sendFrame(const ModbusFrame& frame)
{
    transport_->purge();
    // A connection whose end waited behind the bytes just discarded.
    if (!transport_->isOpen()) {
        throw Error(Errc::notConnected, "Not connected");
    }
    if (observer_) {
        observer_(FrameDirection::request, frame);
    }
    const Transfer written = transport_->write(frame.data(), frame.size());
    if (!written.ok) {
        throw Error(Errc::writeFailed, "Write failed");
    }
    if (written.count < frame.size()) {
        throw Error(Errc::writeIncomplete, "Write incomplete");
    }
}

Bus::Clock::time_point Bus::readLimit(Clock::time_point start, std::size_t bytes) const
{
    const long long ms = static_cast<long long>(timeouts_.readTotalMultiplierMs) * static_cast<long long>(bytes) +
                         timeouts_.readTotalConstantMs;
    return ms == 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(ms);
}

std::size_t Bus::readInto(ModbusFrame& buffer, std::size_t at, std::size_t wanted, bool due, Clock::time_point by)
{
    // A read returns once `wanted` bytes have arrived, 50 ms after its last byte, or at its total
    // timeout, here cut to end by `by`. When all of them are due, the transport may hand them
    // over at once.
    const Clock::time_point now = Clock::now();
    const bool cut = readLimit(now, wanted) > by;
    if (cut) {
        if (now >= by) {
            return 0;
        }
        Timeouts timeouts = timeouts_;
        timeouts.readTotalMultiplierMs = 0;
        timeouts.readTotalConstantMs = static_cast<std::uint32_t>(
            std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(by - now).count(),
                                std::numeric_limits<std::uint32_t>::max()));
        if (!transport_->setTimeouts(timeouts)) {
            throw Error(Errc::setupFailed, "Error setting serial timeouts");
        }
    }
    std::uint8_t* const into = buffer.data() + at;
    const Transfer got = due ? transport_->readExpected(into, wanted) : transport_->read(into, wanted);
    // A line that failed the read refuses timeouts as well; its failure is the read's.
    const bool restored = !cut || transport_->setTimeouts(timeouts_);
    if (!got.ok) {
        throw Error(Errc::readFailed, "Read failed");
    }
    if (!restored) {
        throw Error(Errc::setupFailed, "Error setting serial timeouts");
    }
    return got.count;
}

ModbusFrame Bus::receiveFrame(const ModbusFrame& request)
{
    ModbusFrame reply(rtu::kMaxFrameSize);
    const Clock::time_point start = Clock::now();
    std::size_t wanted = lengthFraming_ ? 2 : reply.size();
    std::size_t count = readInto(reply, 0, wanted, lengthFraming_, kOwnLimit);
    if (lengthFraming_ && count == 2) {
        // Address and function code tell the reply's length; a reply of unknown shape reads on
        // until the silence, as without length framing. The rest keeps the limit one read of
        // the whole reply would have had, so a reply in two reads gets no second timeout base.
        const std::size_t expected = rtu::expectedReplyLength(request, reply[0], reply[1]);
        wanted = expected != 0 ? expected : reply.size();
        count += readInto(reply, count, wanted - count, expected != 0, readLimit(start, wanted));
    }
    // A read that ended by its count ended at the reply's last byte, so the line's frame silence
    // is still to come; one that ended by the 50 ms gap or its timeout has had it already.
    if (count == wanted) {
        lineFreeAt_ = Clock::now() + transport_->frameSilence();
    }
    reply.resize(count);
    if (observer_ && !reply.empty()) {
        observer_(FrameDirection::reply, reply);
    }
    return reply;
}

ModbusFrame Bus::receiveAdu(std::uint16_t transactionId)
{
    // One limit for the transaction, the one a silent server gets: the ADUs of other
    // transactions read past meanwhile count against it, so a stream of them cannot hold it.
    const Clock::time_point start = Clock::now();
    const Clock::time_point silentUntil = readLimit(start, mbap::kHeaderSize);
    for (bool first = true;; first = false) {
        // The header tells the length of the rest, so the reply ends with its last byte.
        ModbusFrame adu(mbap::kHeaderSize + mbap::kMaxLength);
        std::size_t count = readInto(adu, 0, mbap::kHeaderSize, true, first ? kOwnLimit : silentUntil);
        mbap::Header header;
        if (count == mbap::kHeaderSize) {
            header = mbap::parseHeader(adu.data());
            if (header.length >= 2 && header.length <= mbap::kMaxLength) {
                // The rest of its own reply keeps the limit one read of all of it would have had.
                const std::size_t rest = header.length - 1u;
                const Clock::time_point by = header.transactionId == transactionId
                                                 ? readLimit(start, mbap::kHeaderSize + rest)
                                                 : silentUntil;
                count += readInto(adu, count, rest, true, by);
            }
        }
        adu.resize(count);
        if (observer_ && !adu.empty()) {
            observer_(FrameDirection::reply, adu);
        }
        if (count == 0) {
            throw Error(Errc::timeout, "Read timeout (no data)");
        }
        if (count < mbap::kHeaderSize) {
            throw Error(Errc::responseTooShort, "Response too short");
        }
        if (header.protocolId != 0) {
            throw Error(Errc::protocolMismatch, "Response protocol id mismatch");
        }
        if (header.length < 2 || count != mbap::kHeaderSize - 1 + header.length) {
            throw Error(Errc::lengthMismatch, "Response data length mismatch");
        }
        if (header.transactionId == transactionId) {
            return mbap::toRtu(adu);
        }
        // The answer to an earlier request that gave up: not this one's; the wait for this one's
        // goes on within what is left of the limit.
    }
}

}  // namespace zentravo
