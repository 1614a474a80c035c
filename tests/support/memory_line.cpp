/*
 * Builds Modbus frames and plays the station that answers them, so that a client can be tested
 * without a serial port. A Line hands its script and fallback to the memory transport that its bus
 * then owns. answeredBy() turns a RegisterDevice into such a fallback: answer() checks the
 * request, reads or changes the registers and returns the reply with its CRC. Sink collects the
 * client's lines, and errorOf() and messageOf() turn a throw into a value a test can compare.
 */
#include "memory_line.h"

#include <stdexcept>
#include <utility>

#include "zentravo/modbus_rtu.h"

namespace zt {

namespace {

// Reads the high byte first, as Modbus sends its words: 04 18 gives 0x0418. The caller makes sure
// that at + 1 is inside the frame.
std::uint16_t wordAt(const Bytes& frame, std::size_t at)
{
    return static_cast<std::uint16_t>((frame[at] << 8) | frame[at + 1]);
}

void appendWord(Bytes& frame, std::uint16_t word)
{
    frame.push_back(static_cast<std::uint8_t>(word >> 8));
    frame.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

}  // namespace

Bytes withCrc(Bytes body)
{
    zentravo::rtu::appendCrc(body);
    return body;
}

// The length word counts the unit id and PDU only: transaction 1 with 6 such bytes gives 00 01 00
// 00 00 06 and then the 6 bytes.
Bytes adu(std::uint16_t transaction, const Bytes& unitAndPdu, std::uint16_t protocol)
{
    Bytes bytes;
    for (const std::size_t word : {std::size_t{transaction}, std::size_t{protocol}, unitAndPdu.size()}) {
        appendWord(bytes, static_cast<std::uint16_t>(word));
    }
    bytes.insert(bytes.end(), unitAndPdu.begin(), unitAndPdu.end());
    return bytes;
}

Line::Line(std::deque<Answer> script, Responder fallback, double timeoutSeconds)
{
    auto transport = std::make_unique<zentravo::MemoryTransport>("COM7", std::move(script), std::move(fallback));
    // Taken before the move below, which leaves transport empty; the pointer is good only while
    // the bus keeps the transport.
    memory = transport.get();
    bus = std::make_shared<zentravo::Bus>(std::move(transport), timeoutSeconds);
    // The 50 ms framing of the client with a port of its own, as the demo runs it, which these
    // tests describe; length framing, every other bus's default, is set where a test says so.
    bus->setLengthFraming(false);
}

std::vector<Bytes> Line::sent() const
{
    std::vector<Bytes> frames;
    for (const Request& request : memory->requests()) {
        frames.push_back(request.bytes);
    }
    return frames;
}

void RegisterDevice::set(std::uint16_t reg, std::uint16_t value)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    registers_[reg] = value;
}

std::uint16_t RegisterDevice::value(std::uint16_t reg)
{
    // Looking up a register not seen before stores a 0 for it, so even this read changes the map
    // and needs the lock.
    const std::lock_guard<std::mutex> lock(mutex_);
    return registers_[reg];
}

void RegisterDevice::followTarget()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    followTarget_ = true;
}

Answer RegisterDevice::answer(const Bytes& request)
{
    const std::size_t n = request.size();
    // The size test comes first: it keeps n - 2 from wrapping and the indexes inside the frame.
    // The CRC travels low byte first, unlike the other words.
    if (n < 4 || request[0] != slave_ ||
        zentravo::rtu::crc16(request.data(), n - 2) != (request[n - 2] | (request[n - 1] << 8))) {
        return Answer::silence();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    Bytes reply{slave_, request[1]};
    if (request[1] == zentravo::rtu::kReadHoldingRegisters && n == 8) {
        const std::uint16_t first = wordAt(request, 2);
        const std::uint16_t count = wordAt(request, 4);
        // The byte count, two for each register: a read of 2 registers is answered with 4 here, 4
        // data bytes and the CRC, 9 bytes in all.
        reply.push_back(static_cast<std::uint8_t>(2 * count));
        for (std::uint16_t i = 0; i < count; ++i) {
            appendWord(reply, registers_[static_cast<std::uint16_t>(first + i)]);
        }
    } else if (request[1] == zentravo::rtu::kWriteSingleRegister && n == 8) {
        registers_[wordAt(request, 2)] = wordAt(request, 4);
        // The echo is the request itself, whose CRC was checked above, so none is added.
        return Answer::bytes(request);
    } else if (request[1] == zentravo::rtu::kWriteMultipleRegisters && n >= 9) {
        const std::uint16_t first = wordAt(request, 2);
        const std::uint16_t count = wordAt(request, 4);
        // Data starts at byte 7, and the second test keeps both bytes of a word ahead of the CRC.
        // With n = 13, i = 1 passes (10 < 11) and i = 2 does not, so a count larger than the data
        // stores only what came.
        for (std::uint16_t i = 0; i < count && 7 + 2 * static_cast<std::size_t>(i) + 1 < n - 2; ++i) {
            const auto reg = static_cast<std::uint16_t>(first + i);
            registers_[reg] = wordAt(request, 7 + 2 * static_cast<std::size_t>(i));
            if (followTarget_ && (reg == 0x0102 || reg == 0x0103)) {
                // 0x0102 + 0x0316 = 0x0418, and 0x0103 lands on 0x0419.
                registers_[static_cast<std::uint16_t>(reg + 0x0316)] = registers_[reg];
            }
        }
        // Start address and register count, bytes 2 to 5 of the request, make up the rest of this
        // reply.
        reply.insert(reply.end(), request.begin() + 2, request.begin() + 6);
    } else {
        // The high bit marks an exception reply. A known function whose frame has the wrong length
        // ends here too.
        reply[1] = static_cast<std::uint8_t>(request[1] | 0x80);
        reply.push_back(0x01);  // illegal function
    }
    return Answer::bytes(withCrc(reply));
}

Responder answeredBy(std::shared_ptr<RegisterDevice> device)
{
    return [device = std::move(device)](const Bytes& request) { return device->answer(request); };
}

zentravo::LineSink Sink::function()
{
    // The function keeps a pointer to this Sink, so the Sink must outlive every copy of it.
    return [this](zentravo::Channel channel, const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex_);
        (channel == zentravo::Channel::err ? err_ : out_).push_back(line);
    };
}

std::vector<std::string> Sink::out() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::vector<std::string> Sink::err() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

zentravo::Error errorOf(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const zentravo::Error& error) {
        return error;
    }
    return zentravo::Error(zentravo::Errc::none, "(no error)");
}

std::string messageOf(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

std::string clientError(const std::string& detail)
{
    return "Zentravo_p_rtu_Servo Error: " + detail;
}

}  // namespace zt
