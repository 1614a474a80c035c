#pragma once
// Test support on the in-memory transport, for every platform: a bus on a memory line, a
// controller with holding registers to answer on it (also on a pseudo-terminal, see
// scripted_controller.h), a sink for the client's lines, and the error a call throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zentravo/bus.h"
#include "zentravo/console.h"
#include "zentravo/error.h"
#include "zentravo/memory_transport.h"

namespace zt {

using Answer = zentravo::MemoryTransport::Answer;
using Bytes = zentravo::MemoryTransport::Bytes;
using Clock = zentravo::MemoryTransport::Clock;
using Ms = std::chrono::milliseconds;
using Request = zentravo::MemoryTransport::Request;
using Responder = zentravo::MemoryTransport::Responder;

// A small timeout base keeps silent reads short: 10 ms x 256 + 200 ms.
constexpr double kTimeout = 0.2;

Bytes withCrc(Bytes body);
// A Modbus TCP ADU: the transaction id, the protocol id, the length, then the unit id and PDU.
Bytes adu(std::uint16_t transaction, const Bytes& unitAndPdu, std::uint16_t protocol = 0);

// A bus on a memory line named COM7; the line stays reachable for the test while the bus owns it.
struct Line {
    explicit Line(std::deque<Answer> script = {}, Responder fallback = nullptr, double timeoutSeconds = kTimeout);
    // The bytes of each request written so far.
    std::vector<Bytes> sent() const;

    zentravo::MemoryTransport* memory = nullptr;
    std::shared_ptr<zentravo::Bus> bus;
};

// A controller with holding registers: reads return the stored values (0 where nothing was
// stored), writes store them and are answered with the usual echo, other functions with an
// illegal-function exception. Like a real station it does not answer a frame with a wrong CRC
// or for another address. Safe to set from the test's thread while a client's thread asks.
class RegisterDevice {
public:
    explicit RegisterDevice(int slaveId = 1) : slave_(static_cast<std::uint8_t>(slaveId)) {}
    RegisterDevice(const RegisterDevice&) = delete;
    RegisterDevice& operator=(const RegisterDevice&) = delete;

    void set(std::uint16_t reg, std::uint16_t value);
    // The stored value (0 where nothing was stored).
    std::uint16_t value(std::uint16_t reg);
    // Makes the reported position (0x0418/0x0419) follow each target written to 0x0102/0x0103.
    void followTarget();
    Answer answer(const Bytes& request);

private:
    const std::uint8_t slave_;
    std::mutex mutex_;
    std::map<std::uint16_t, std::uint16_t> registers_;
    bool followTarget_ = false;
};

// A responder that answers with `device`, keeping it alive as long as the line.
Responder answeredBy(std::shared_ptr<RegisterDevice> device);

// Lines a client sent to its sink, by channel; the sink may be called from any thread.
class Sink {
public:
    zentravo::LineSink function();
    std::vector<std::string> out() const;
    std::vector<std::string> err() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> out_;
    std::vector<std::string> err_;
};

// The zentravo::Error thrown by `operation`; when it returns, an error of Errc::none whose
// detail is "(no error)". Any other exception passes through.
zentravo::Error errorOf(const std::function<void()>& operation);

// The what() of the std::runtime_error thrown by `operation`, or "(no error)" when it returns.
std::string messageOf(const std::function<void()>& operation);

// What the client's error says: "Zentravo_p_rtu_Servo Error: " + detail.
std::string clientError(const std::string& detail);

// How many threads this process has, where the system tells: on Linux, from /proc/self/task
// (thread_count_linux.cpp); elsewhere std::nullopt (thread_count_other.cpp).
std::optional<std::size_t> threadCount();

// The count once a first thread has come and gone (a sanitizer's runtime starts a helper thread
// of its own with the first) and that thread has left the system's list too: a joined thread is
// still listed for a moment after pthread_join returns, longer on a busy machine.
std::optional<std::size_t> settledThreadCount();

// Waits up to `wait` for the process to have `expected` threads, for the same reason; returns
// the last count seen.
std::optional<std::size_t> threadCountOnceAt(std::size_t expected, std::chrono::milliseconds wait);

}  // namespace zt
