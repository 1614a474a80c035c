#include "zentravo/bus.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "milliseconds.h"
#include "zentravo/serial_transport.h"
#include "zentravo/slave_address.h"
#include "zentravo/transports.h"

namespace zentravo {

namespace {

// The gap that ends a reply, and the quiet a settled line must show.
constexpr std::chrono::milliseconds kReplyGap(50);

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
    : Bus(Link{std::move(transport), makeRtuFramer()}, timeoutSeconds)
{
}

Bus::Bus(Link link, double timeoutSeconds)
    : transport_(std::move(link.transport)), framer_(std::move(link.framer)), timeouts_(lineTimeouts(timeoutSeconds))
{
}

std::shared_ptr<Bus> Bus::serial(const std::string& portName, int baudRate, double timeoutSeconds)
{
    LineSettings settings;
    settings.baudRate = baudRate;
    return open(portName, settings, timeoutSeconds);
}

std::shared_ptr<Bus> Bus::serial(const std::string& portName, const LineSettings& settings, double timeoutSeconds)
{
    return open(portName, settings, timeoutSeconds);
}

std::shared_ptr<Bus> Bus::open(const std::string& portName, const LineSettings& line, double timeoutSeconds)
{
    return std::make_shared<Bus>(makeTransport(portName, line, timeoutSeconds), timeoutSeconds);
}

Bus::~Bus()
{
    disconnect();
}

bool Bus::connect(ConnectFailure& failure)
{
    const unsigned epoch = cancels_.load();
    const std::lock_guard<std::mutex> lock(mutex_);
    startCall(epoch);
    if (transport_->isOpen()) {
        failure = ConnectFailure{};
        return true;
    }
    failure = ConnectFailure{};
    const OpenResult opened = transport_->open();
    failure.code = opened.step;
    switch (failure.code) {
    case Errc::none:
        break;
    case Errc::openFailed:
        failure.osError = opened.osError;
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
    if (!opened.ok() && !opened.detail.empty()) {
        failure.message += " (" + opened.detail + ")";
    }
    // A connect that cancel() ended (a TCP connection still being made) failed for that alone.
    if (!opened.ok() && cancels_.load() != epoch_) {
        failure = ConnectFailure{Errc::cancelled, 0, "Cancelled"};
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

bool Bus::connect()
{
    ConnectFailure failure;
    return connect(failure);
}

ConnectFailure Bus::lastConnectFailure() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void Bus::disconnect()
{
    const unsigned epoch = cancels_.load();
    const std::lock_guard<std::mutex> lock(mutex_);
    startCall(epoch);
    // A late answer must not outlive its connection into the next one, or into the next
    // program on the line: it is waited out here while the line can still take it.
    if (lineInDoubt_ && transport_->isOpen()) {
        try {
            settleLine();
        } catch (const Error&) {
            // The line failed or the wait was cancelled; it stays in doubt for the next connection.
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

void Bus::cancel()
{
    // Counted and raised as one step against a transaction's clearInterrupt(): a raise left over
    // from a cancel counted before the transaction began would otherwise end its reads early.
    const std::lock_guard<std::mutex> lock(cancelMutex_);
    cancels_.fetch_add(1);
    transport_->interrupt();
}

void Bus::startCall(unsigned epoch)
{
    epoch_ = epoch;
    const std::lock_guard<std::mutex> lock(cancelMutex_);
    transport_->clearInterrupt();
}

void Bus::checkCancelled()
{
    if (cancels_.load() != epoch_) {
        throw Error(Errc::cancelled, "Cancelled");
    }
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

// The bus's side of a framer's reads and writes.
class Bus::Line final : public FrameLine {
public:
    explicit Line(Bus& bus) : bus_(bus) {}

    void send(const ModbusFrame& frame) override { bus_.sendFrame(frame); }
    std::size_t read(ModbusFrame& buffer, std::size_t at, std::size_t wanted, bool due, Clock::time_point by) override
    {
        return bus_.readInto(buffer, at, wanted, due, by);
    }
    Clock::time_point readLimit(Clock::time_point start, std::size_t bytes) const override
    {
        return bus_.readLimit(start, bytes);
    }
    bool lengthFraming() const override { return bus_.lengthFraming_; }
    void replyEnded() override { bus_.lineFreeAt_ = Clock::now() + bus_.transport_->frameSilence(); }
    void observeReply(const ModbusFrame& reply) override
    {
        if (bus_.observer_) {
            bus_.observer_(FrameDirection::reply, reply);
        }
    }

private:
    Bus& bus_;
};

void Bus::broadcast(const ModbusFrame& request)
{
    const unsigned epoch = cancels_.load();
    const std::lock_guard<std::mutex> lock(mutex_);
    startCall(epoch);
    checkCancelled();
    if (!transport_->isOpen()) {
        throw Error(Errc::notConnected, "Not connected");
    }
    if (!framer_->pairsReplies()) {
        settleLine();
    }
    waitForLine();
    checkCancelled();
    Line line(*this);
    framer_->broadcast(line, request);
    lineFreeAt_ = Clock::now() + kBroadcastTurnaround;
}

RegisterValues Bus::transact(int slaveId, const ModbusFrame& request)
{
    const unsigned epoch = cancels_.load();
    const std::lock_guard<std::mutex> lock(mutex_);
    startCall(epoch);
    checkCancelled();
    if (!transport_->isOpen()) {
        throw Error(Errc::notConnected, "Not connected");
    }
    const bool paired = framer_->pairsReplies();
    if (!paired) {
        settleLine();
    }
    waitForLine();
    checkCancelled();
    Line line(*this);
    const ModbusFrame reply = framer_->exchange(line, request);
    RegisterValues values;
    rtu::Check check = rtu::checkReply(reply, slaveId);
    if (check.ok()) {
        check = rtu::checkAnswer(reply, request, values);
    }
    if (!check.ok()) {
        // An exception reply is a whole answer; anything else may have a late answer behind it,
        // unless the wire pairs each reply with its request.
        if (check.code != Errc::modbusException && !paired) {
            lineInDoubt_ = true;
            failedAt_ = Clock::now();
        }
        throw Error(check.code, check.detail, check.exceptionCode);
    }
    return values;
}

void Bus::waitForLine()
{
    if (Clock::now() < lineFreeAt_) {
        transport_->waitUntil(lineFreeAt_);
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
        if (cancels_.load() != epoch_) {
            // Still in doubt, from the same failure: the next transaction waits out the rest.
            transport_->setTimeouts(timeouts_);
            checkCancelled();
        }
        return got.count;
    };
    // The first read also takes what came since the failure and waits unread, so nothing read
    // up to the window's end means the line was quiet through it, at least the gap: a controller
    // that never answers costs the window alone.
    std::size_t arrived = 0;
    do {
        arrived += discardFor(windowEnd - Clock::now());
    } while (Clock::now() < windowEnd);
    while (arrived > 0 && discardFor(kReplyGap) > 0 && Clock::now() < giveUp) {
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
    // over at once. A read whose limit has passed still takes what has arrived (a reader that a
    // busy machine woke late finds the rest of a frame there), in a read of 1 ms, as a zero
    // total would mean no limit: a frame is never left half read for the next transaction.
    const Clock::time_point now = Clock::now();
    const bool cut = readLimit(now, wanted) > by;
    if (cut) {
        Timeouts timeouts = timeouts_;
        timeouts.readTotalMultiplierMs = 0;
        timeouts.readTotalConstantMs = static_cast<std::uint32_t>(
            std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(by - now).count(), 1,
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
    if (cancels_.load() != epoch_) {
        // The rest of this reply may still come, as after a reply that failed.
        if (!framer_->pairsReplies()) {
            lineInDoubt_ = true;
            failedAt_ = Clock::now();
        }
        checkCancelled();
    }
    return got.count;
}

}  // namespace zentravo
