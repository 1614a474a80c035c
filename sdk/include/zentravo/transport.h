#pragma once
/// \file
/// A byte stream to the controllers with the timeout semantics of a Windows serial port. The bus
/// above it knows nothing of what carries the bytes; implementations know nothing of Modbus.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "zentravo/error.h"

namespace zentravo {

/// Mirrors COMMTIMEOUTS, in milliseconds. A read returns once the requested count has arrived,
/// or once readIntervalMs pass without a new byte after the first one, or when
/// readTotalMultiplierMs x requested + readTotalConstantMs have passed, with what arrived.
/// A write that does not finish within writeTotalMultiplierMs x bytes + writeTotalConstantMs
/// returns short. A zero interval or a zero total (both parts zero) means no such limit.
struct Timeouts {
    std::uint32_t readIntervalMs = 0;          ///< The longest gap between two bytes of one read.
    std::uint32_t readTotalMultiplierMs = 0;   ///< A read's limit per byte requested.
    std::uint32_t readTotalConstantMs = 0;     ///< A read's limit on top of the per-byte part.
    std::uint32_t writeTotalMultiplierMs = 0;  ///< A write's limit per byte.
    std::uint32_t writeTotalConstantMs = 0;    ///< A write's limit on top of the per-byte part.
};

/// Outcome of one read or write: whether the call succeeded, and how many bytes moved.
struct Transfer {
    bool ok = false;        ///< False: the line failed (broken, hung up, closed); see count.
    std::size_t count = 0;  ///< Bytes read or written; fewer than asked when a timeout ended the call.
};

/// How one open() went: Errc::none, or the step that failed with what the OS and the transport
/// said about it. Each call returns its own, so that no other open (another thread's, on a
/// shared bus) can change what its caller reads.
struct OpenResult {
    Errc step = Errc::none;     ///< Errc::none, or openFailed, getStateFailed, setStateFailed.
    unsigned long osError = 0;  ///< The OS error (errno, GetLastError(), WSAGetLastError()); 0 when none.
    /// What more there is to say beyond the step and the OS error (e.g. that the line cannot
    /// carry the parity asked for); empty when nothing.
    std::string detail;

    /// Whether the open succeeded.
    bool ok() const { return step == Errc::none; }
};

/// A byte stream to the controllers: a serial port, a TCP connection, or memory in tests.
/// Implement it to carry the bus over something else; none of its calls throws. How requests
/// and replies are framed on it is the Framer's matter (zentravo/framer.h), paired with the
/// transport where the bus is made.
///
/// Thread safety: distinct objects, safe; one object, unsafe, but for interrupt(). The bus calls
/// a transport from one thread at a time, under its lock.
class Transport {
public:
    virtual ~Transport() = default;

    /// The name the transport was made with, as failure messages show it ("COM3").
    virtual const std::string& name() const = 0;
    /// The silence that must pass between a reply and the next request (3.5 character times on a
    /// serial line); zero where the stream has none.
    virtual std::chrono::nanoseconds frameSilence() const { return {}; }

    /// Opens and sets up the line. On failure the transport is closed and the result names the
    /// step, the OS error and the detail.
    virtual OpenResult open() = 0;
    /// Closes the line if open, putting back what open() changed; safe when closed.
    virtual void close() = 0;
    /// Whether the line is open. A connection the other end has closed or broken (a TCP
    /// transport's) counts as closed from when the transport sees it: a read, write or purge
    /// that runs into the end closes it, and isOpen() itself sees an end with nothing unread
    /// before it.
    virtual bool isOpen() const = 0;

    /// Sets the timeouts of the reads and writes from now on; false when the line refuses them
    /// or is closed.
    virtual bool setTimeouts(const Timeouts& timeouts) = 0;
    /// Asks for received bytes to be handed on at once instead of after a latency timer; false
    /// puts the setting back as found, as close() does. Returns false where there is no such mode.
    virtual bool setLowLatency(bool on) = 0;

    /// Discards whatever has arrived and not been read, and whatever waits to be sent.
    virtual void purge() = 0;
    /// Writes `size` bytes within the write timeouts; a short count when they ran out.
    virtual Transfer write(const std::uint8_t* data, std::size_t size) = 0;
    /// Reads up to `size` bytes into `buffer` by the read timeouts (see Timeouts).
    virtual Transfer read(std::uint8_t* buffer, std::size_t size) = 0;
    /// As read(), for a caller that knows all `size` bytes are due (the rest of a reply whose
    /// length it has read). The transport may then hold back what arrives until all of it has,
    /// waking its caller once instead of once per byte; every limit of the timeouts stays, except
    /// that where it holds bytes back (a POSIX serial line) it sees no byte's own time, so the
    /// interval ends a read that stops short between one and two intervals after its last byte.
    virtual Transfer readExpected(std::uint8_t* buffer, std::size_t size) { return read(buffer, size); }
    /// Returns at `at` or just after it, never before: the wait for the frame silence before a
    /// request. The default sleeps, and so wakes as late as the system's timer slack allows (on
    /// Linux 50 µs by default); a POSIX serial port on Linux waits on a timer without that slack.
    virtual void waitUntil(std::chrono::steady_clock::time_point at)
    {
        // A sleep may end a little early where the system's timer is coarse (seen under Wine).
        for (auto now = std::chrono::steady_clock::now(); now < at; now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(at - now);
        }
    }

    /// Ends the wait of a read in progress at once, and makes every read after it return at once,
    /// each with what has arrived, until clearInterrupt(). Safe from any thread at any time, also
    /// while another thread is in a call. A write is never cut short by it, so that no half
    /// request goes out. A transport without one (the default) ends its reads by their timeouts
    /// only.
    virtual void interrupt() {}
    /// Lets reads wait again after interrupt(); called by the thread that makes the other calls.
    virtual void clearInterrupt() {}
};

}  // namespace zentravo
