#include "zentravo/transports.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "milliseconds.h"
#include "net/deadline.h"
#include "net/endpoint.h"
#include "net/tcp_socket.h"

namespace zentravo {

namespace {

using net::Clock;
using net::millisecondsUntil;

// A TCP connection with a serial port's timeout rules, kept here once for every OS: the socket
// layer below only waits and moves bytes. A connection that has ended is closed as soon as the
// transport sees it, so that it reads as closed instead of failing each call from then on.
class TcpTransport final : public Transport {
public:
    TcpTransport(std::string name, net::PortName endpoint, double timeoutSeconds)
        : name_(std::move(name)), endpoint_(std::move(endpoint)), connectLimitMs_(toMilliseconds(timeoutSeconds))
    {
    }

    const std::string& name() const override { return name_; }

    OpenResult open() override
    {
        socket_.close();
        readOn_ = false;
        openAtPurge_ = false;
        OpenResult result;
        if (!endpoint_.error.empty()) {
            result.step = Errc::openFailed;
            result.detail = endpoint_.error;
        } else if (!socket_.connect(endpoint_.host, endpoint_.literal, endpoint_.port, connectLimitMs_,
                                    result.osError, result.detail)) {
            result.step = Errc::openFailed;
        }
        return result;
    }
    void close() override { socket_.close(); }
    // The peer's close is seen here too, before any call has run into it; right after a purge
    // that found the connection open, without asking again.
    bool isOpen() const override { return socket_.isOpen() && (openAtPurge_ || !socket_.ended()); }

    bool setTimeouts(const Timeouts& timeouts) override
    {
        timeouts_ = timeouts;
        return socket_.isOpen();
    }
    bool setLowLatency(bool) override { return false; }

    void purge() override
    {
        openAtPurge_ = false;
        if (!socket_.isOpen()) {
            return;
        }
        // One receive settles the usual case, nothing there: the connection is open, or it would
        // read as ended. Past that, only what is there now, so that a peer that keeps sending
        // cannot hold the purge.
        std::uint8_t junk[512];
        const net::Io first = socket_.receive(junk, sizeof junk);
        if (first.status == net::Io::Status::wouldBlock) {
            openAtPurge_ = true;
            return;
        }
        if (first.status != net::Io::Status::moved) {
            socket_.close();  // ended or broken
            return;
        }
        std::size_t left = socket_.available();
        while (left > 0) {
            const net::Io got = socket_.receive(junk, std::min(left, sizeof junk));
            if (got.status != net::Io::Status::moved) {
                if (got.status != net::Io::Status::wouldBlock) {
                    socket_.close();  // ended or broken
                }
                return;
            }
            left -= std::min(left, got.count);
        }
        // The end of the connection may have waited behind what was discarded.
        if (socket_.ended()) {
            socket_.close();
        }
    }

    Transfer write(const std::uint8_t* data, std::size_t size) override
    {
        readOn_ = false;
        openAtPurge_ = false;
        if (!socket_.isOpen()) {
            return {false, 0};
        }
        const std::uint64_t totalMs =
            static_cast<std::uint64_t>(timeouts_.writeTotalMultiplierMs) * size + timeouts_.writeTotalConstantMs;
        const bool bounded = totalMs > 0;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(totalMs);
        Transfer result{true, 0};
        while (result.count < size) {
            const net::Io sent = socket_.send(data + result.count, size - result.count);
            if (sent.status == net::Io::Status::moved) {
                result.count += sent.count;
                continue;
            }
            if (sent.status != net::Io::Status::wouldBlock) {
                socket_.close();
                result.ok = false;
                return result;
            }
            // The send buffer is full: wait until it takes more, or the time is up.
            const int wait = bounded ? millisecondsUntil(deadline) : -1;
            if (wait == 0) {
                return result;  // timed out: short
            }
            if (socket_.wait(true, wait) == net::Ready::failed) {
                socket_.close();
                result.ok = false;
                return result;
            }
        }
        return result;
    }

    void interrupt() override { socket_.interrupt(); }
    void clearInterrupt() override { socket_.clearInterrupt(); }

    Transfer read(std::uint8_t* buffer, std::size_t size) override
    {
        openAtPurge_ = false;
        if (!socket_.isOpen()) {
            return {false, 0};
        }
        const std::uint64_t totalMs =
            static_cast<std::uint64_t>(timeouts_.readTotalMultiplierMs) * size + timeouts_.readTotalConstantMs;
        const bool bounded = totalMs > 0;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(totalMs);
        const std::chrono::milliseconds interval(timeouts_.readIntervalMs);
        Clock::time_point lastByte{};
        Transfer result{true, 0};
        // After a read that ended by its count, what has come is taken before any wait, as the
        // rest of a reply whose first bytes it read mostly has.
        const bool takeFirst = readOn_;
        readOn_ = false;
        if (takeFirst && size > 0) {
            const net::Io got = socket_.receive(buffer, size);
            if (got.status == net::Io::Status::moved) {
                result.count = got.count;
                lastByte = Clock::now();
            } else if (got.status != net::Io::Status::wouldBlock) {
                socket_.close();
                result.ok = false;
                return result;
            }
        }
        while (result.count < size) {
            int wait = bounded ? millisecondsUntil(deadline) : -1;
            if (result.count > 0 && interval.count() > 0) {
                const int gapLeft = millisecondsUntil(lastByte + interval);
                wait = wait < 0 ? gapLeft : std::min(wait, gapLeft);
            }
            if (wait == 0) {
                break;
            }
            const net::Ready ready = socket_.wait(false, wait);
            if (ready == net::Ready::failed) {
                socket_.close();
                result.ok = false;
                return result;
            }
            if (ready == net::Ready::woken) {
                break;
            }
            if (ready == net::Ready::no) {
                continue;  // the next pass sees which limit has passed
            }
            const net::Io got = socket_.receive(buffer + result.count, size - result.count);
            if (got.status == net::Io::Status::moved) {
                result.count += got.count;
                lastByte = Clock::now();
            } else if (got.status != net::Io::Status::wouldBlock) {
                // The peer closed the connection, or it broke: no byte will ever come.
                socket_.close();
                result.ok = false;
                return result;
            }
        }
        readOn_ = result.count == size;
        return result;
    }

private:
    const std::string name_;
    const net::PortName endpoint_;
    const std::uint32_t connectLimitMs_;
    net::Socket socket_;
    Timeouts timeouts_;
    // The last read ended by its count, with nothing written since.
    bool readOn_ = false;
    // The purge's receive found the connection open, and nothing has been sent or read since.
    bool openAtPurge_ = false;
};

}  // namespace

Link makeTransport(const std::string& portName, const LineSettings& line, double timeoutSeconds)
{
    net::PortName parsed = net::parsePortName(portName);
    switch (parsed.scheme) {
    case net::Scheme::serial:
        return {makeSerialTransport(portName, line), makeRtuFramer()};
    case net::Scheme::mbtcp:
        return {std::make_unique<TcpTransport>(portName, std::move(parsed), timeoutSeconds), makeMbapFramer()};
    case net::Scheme::tcp:
        break;
    case net::Scheme::unknown:
        // Nothing can open it; the transport's open() says so, as for a malformed tcp:// name.
        break;
    }
    return {std::make_unique<TcpTransport>(portName, std::move(parsed), timeoutSeconds), makeRtuFramer()};
}

bool isNetworkPortName(const std::string& portName)
{
    const net::Scheme scheme = net::parsePortName(portName).scheme;
    return scheme == net::Scheme::tcp || scheme == net::Scheme::mbtcp;
}

Link makeTcpTransport(const std::string& host, std::uint16_t port, Framing framing, double timeoutSeconds)
{
    // Written out as a port name and read back, so that a host is held to the same rules either way.
    const bool ipv6 = host.find(':') != std::string::npos;
    const std::string name = std::string(framing == Framing::mbap ? "mbtcp" : "tcp") + "://" +
                             (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    return {std::make_unique<TcpTransport>(name, net::parsePortName(name), timeoutSeconds), makeFramer(framing)};
}

}  // namespace zentravo
