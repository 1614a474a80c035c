// The simulator's lines, its listener and its poll() loop (POSIX). Every wait has a deadline or
// an event, and every wake-up either moves bytes, ends a silence, accepts a connection or ends
// the loop: nothing spins.

#include "zentravo/sim/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

// The client's own speed table, so the simulator takes every speed the client can set, and tells
// which one a client has set.
#include "serial/posix_line.h"

namespace zentravo::sim {

namespace {

std::runtime_error osError(const std::string& step)
{
    return std::runtime_error(step + ": " + std::strerror(errno));
}

// Raw binary, 8 data bits, no parity: nothing echoed, translated or special, receiver on, modem
// lines ignored.
void makeRaw(int fd, int baud, int stopBits)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        throw osError("cannot read the line settings");
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= static_cast<tcflag_t>(~(CSTOPB | CRTSCTS));
    if (stopBits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // A pseudo-terminal needs a named speed too: a client can set no other, so it could never
    // reach a simulator at that speed.
    speed_t speed = 0;
    if (!serial::speedConstant(baud, speed)) {
        throw std::runtime_error("unsupported line speed " + std::to_string(baud));
    }
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        throw osError("cannot apply the line settings");
    }
}

void setFlags(int fd)
{
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

timespec toTimespec(Clock::duration left)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(left, Clock::duration::zero())).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

// "127.0.0.1:40123", "[::1]:40123".
std::string socketName(const sockaddr_storage& address)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in4.sin_port));
}

// 10 bits a byte: start bit, 8 data bits, stop bit.
Clock::duration byteTime(int baud)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000LL / std::max(baud, 1)));
}

void checkStopBits(int stopBits)
{
    if (stopBits != 1 && stopBits != 2) {
        throw std::invalid_argument("stop bits must be 1 or 2, not " + std::to_string(stopBits));
    }
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Line Line::openPty(int baud, int stopBits)
{
    checkStopBits(stopBits);
    Line line;
    line.io_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY));
    if (line.io_.get() < 0) {
        throw osError("cannot open a pseudo-terminal");
    }
    setFlags(line.io_.get());
    if (::grantpt(line.io_.get()) != 0 || ::unlockpt(line.io_.get()) != 0) {
        throw osError("cannot unlock the pseudo-terminal");
    }
    char name[256] = {};
    if (::ptsname_r(line.io_.get(), name, sizeof name) != 0) {
        throw osError("cannot name the pseudo-terminal");
    }
    line.path_ = name;
    // Held open for the simulator's whole life: with no client side open, the master would
    // report a hang-up on every poll, and bytes written before a client configured the line
    // would be echoed back.
    line.heldClientSide_ = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (line.heldClientSide_.get() < 0) {
        throw osError("cannot open " + line.path_);
    }
    makeRaw(line.heldClientSide_.get(), baud, stopBits);
    line.clients_ = ClientWatch::start(line.path_, line.heldClientSide_.get());
    line.sharedFlags_ = true;
    return line;
}

Line Line::openDevice(const std::string& path, int baud, int stopBits)
{
    checkStopBits(stopBits);
    Line line;
    line.path_ = path;
    line.io_ = Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (line.io_.get() < 0) {
        throw osError("cannot open " + path);
    }
    makeRaw(line.io_.get(), baud, stopBits);
    ::tcflush(line.io_.get(), TCIOFLUSH);
    // One end of a pseudo-terminal pair: the other end's settings are these too.
    line.sharedFlags_ = serial::isPseudoTerminal(line.io_.get());
    return line;
}

std::optional<SharedSettings> Line::sharedSettings() const
{
    termios tio{};
    // On the master of a pseudo-terminal tcgetattr reads the one set of flags of the pair.
    if (!sharedFlags_ || io_.get() < 0 || ::tcgetattr(io_.get(), &tio) != 0) {
        return std::nullopt;
    }
    SharedSettings settings;
    settings.stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
    const speed_t speed = ::cfgetospeed(&tio);
    for (const int rate : serial::namedSpeeds()) {
        speed_t named = 0;
        if (serial::speedConstant(rate, named) && named == speed) {
            settings.baud = rate;
        }
    }
    return settings;
}

void Line::close()
{
    clients_ = ClientWatch();
    io_.reset();
    heldClientSide_.reset();
}

Listener Listener::open(const ListenAddress& address, TcpFraming framing)
{
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_INET;
    if (auto& in4 = reinterpret_cast<sockaddr_in&>(storage); ::inet_pton(AF_INET, address.host.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = htons(address.port);
        size = sizeof in4;
    } else if (auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
               ::inet_pton(AF_INET6, address.host.c_str(), &in6.sin6_addr) == 1) {
        family = AF_INET6;
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(address.port);
        size = sizeof in6;
    } else {
        throw std::runtime_error("'" + address.host + "' is not a numeric IPv4 or IPv6 address");
    }
    Listener listener;
    listener.framing_ = framing;
    listener.fd_ = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd_.get() < 0) {
        throw osError("cannot create a socket");
    }
    // A port of an earlier run still in TIME_WAIT can be listened on again at once.
    const int on = 1;
    ::setsockopt(listener.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const std::string where = family == AF_INET6 ? "[" + address.host + "]:" + std::to_string(address.port)
                                                 : address.host + ":" + std::to_string(address.port);
    if (::bind(listener.fd_.get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
        throw osError("cannot listen on " + where);
    }
    // One connection is served; the backlog holds the next few.
    if (::listen(listener.fd_.get(), 8) != 0) {
        throw osError("cannot listen on " + where);
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    if (::getsockname(listener.fd_.get(), reinterpret_cast<sockaddr*>(&bound), &boundSize) != 0) {
        throw osError("cannot name the listening socket");
    }
    listener.name_ = socketName(bound);
    return listener;
}

Server::Server(const ServerSettings& settings, LogSink log, std::unique_ptr<Framer> framer)
    : settings_(settings), log_(std::move(log)), framer_(std::move(framer)), startedAt_(Clock::now())
{
    checkStopBits(settings.stopBits);
    if (settings.addresses.empty()) {
        throw std::invalid_argument("no slave address");
    }
    for (const std::uint8_t address : settings.addresses) {
        if (address < 1 || address > 247) {
            throw std::invalid_argument("slave address " + std::to_string(address) + " is not 1-247");
        }
        if (!slaves_.emplace(address, Slave(address, settings.slave)).second) {
            throw std::invalid_argument("slave address " + std::to_string(address) + " is listed twice");
        }
    }
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) {
        throw osError("cannot create a pipe");
    }
    wakeRead_ = Fd(fds[0]);
    wakeWrite_ = Fd(fds[1]);
    setFlags(wakeRead_.get());
    setFlags(wakeWrite_.get());
}

Server::Server(Line line, const ServerSettings& settings, LogSink log)
    : Server(settings, std::move(log), makeSerialFramer(settings.baud))
{
    line_.emplace(std::move(line));
    path_ = line_->path();
}

Server::Server(Listener listener, const ServerSettings& settings, LogSink log)
    : Server(settings, std::move(log),
             listener.framing() == TcpFraming::mbap ? makeMbapFramer() : makeRtuStreamFramer())
{
    if (listener.framing() == TcpFraming::mbap && settings.faults.crcErrorEvery > 0) {
        throw std::invalid_argument("Modbus TCP has no CRC to spoil");
    }
    listener_.emplace(std::move(listener));
    path_ = listener_->name();
}

void Server::stop()
{
    const char byte = 0;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    const ssize_t written = ::write(wakeWrite_.get(), &byte, 1);
    static_cast<void>(written);
}

Server::End Server::run()
{
    if (listener_) {
        return accepting();
    }
    switch (serve(line_->fd(), false)) {
    case Served::stopped:
        return End::stopped;
    case Served::hungUp:
        return End::hungUp;
    case Served::lost:
        break;
    }
    line_->close();
    failure_ = "the line failed or was closed from the other side";
    return End::lineLost;
}

Server::End Server::accepting()
{
    for (;;) {
        pollfd fds[2] = {
            {listener_->fd(), POLLIN, 0},
            {wakeRead_.get(), POLLIN, 0},
        };
        if (::ppoll(fds, 2, nullptr, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure_ = std::string("cannot wait for a connection: ") + std::strerror(errno);
            return End::lineLost;
        }
        if (fds[1].revents != 0) {
            return End::stopped;
        }
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            failure_ = "the listening socket failed";
            return End::lineLost;
        }
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        connection_ = Fd(::accept4(listener_->fd(), reinterpret_cast<sockaddr*>(&peer), &peerSize,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (connection_.get() < 0) {
            // A client that gave up while waiting, or nothing after all: wait again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) {
                continue;
            }
            failure_ = std::string("cannot accept a connection: ") + std::strerror(errno);
            return End::lineLost;
        }
        // Each reply goes out at once, as a gateway forwards it.
        const int on = 1;
        ::setsockopt(connection_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        log(Clock::now(), "connection -- from " + socketName(peer));
        const Served served = serve(connection_.get(), true);
        if (served == Served::stopped) {
            return End::stopped;
        }
        if (served == Served::hungUp) {
            return End::hungUp;
        }
        log(Clock::now(), "connection -- closed by the client");
        // A new stream: nothing of the last one is pending or owed to the next client.
        connection_.reset();
        framer_->reset();
        waiting_.clear();
        output_.clear();
        waitingToWrite_ = false;
        lineFreeAt_ = {};
    }
}

Server::Served Server::serve(int fd, bool socket)
{
    std::uint8_t buffer[512];
    // A paced byte leaves at its time to the microsecond, not up to the thread's timer slack late.
    serial::DeadlineTimer timer;
    bool armed = false;
    // A stream carries a request as it comes, and a real UART has taken the request's wire time
    // already: only a pseudo-terminal has a wire to model both ways.
    const bool pacedInput = settings_.faults.pace && !socket && line_ && line_->isPseudoTerminal();
    const Clock::duration inputByteTime = byteTime(settings_.baud);
    for (;;) {
        Clock::time_point now = Clock::now();
        if (!receiveDue(now)) {
            return Served::hungUp;
        }
        for (const Received& received : framer_->idle(now)) {
            if (!handle(received, now)) {
                return Served::hungUp;
            }
        }
        if (!sendDue(fd, socket, now)) {
            return Served::lost;
        }

        std::optional<Clock::time_point> wakeAt = framer_->silenceEnds();
        const std::optional<Clock::time_point> sendAt = waitingToWrite_ ? std::nullopt : nextSend();
        if (sendAt) {
            wakeAt = wakeAt ? std::min(*wakeAt, *sendAt) : *sendAt;
        }
        if (!input_.empty()) {
            wakeAt = wakeAt ? std::min(*wakeAt, input_.front().at) : input_.front().at;
        }
        // Without a timer (not Linux), the poll's own timeout keeps the time.
        const bool timed = wakeAt && timer.arm(*wakeAt);
        if (!wakeAt && armed) {
            timer.disarm();
        }
        armed = timed;
        timespec timeout{};
        if (wakeAt && !timed) {
            timeout = toTimespec(*wakeAt - Clock::now());
        }
        // A paced line takes no more than a buffer ahead of what it has carried: the rest waits
        // in the terminal's buffer, and a master that outruns the line finds it full.
        const bool reading = !pacedInput || input_.size() < sizeof buffer;
        // A negative descriptor (a socket, a device) is not polled.
        pollfd fds[4] = {
            {fd, static_cast<short>((reading ? POLLIN : 0) | (waitingToWrite_ ? POLLOUT : 0)), 0},
            {wakeRead_.get(), POLLIN, 0},
            {line_ && !socket ? line_->clientEvents() : -1, POLLIN, 0},
            {timed ? timer.fd() : -1, POLLIN, 0},
        };
        const int ready = ::ppoll(fds, 4, wakeAt && !timed ? &timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Served::lost;
        }
        if (fds[1].revents != 0) {
            return Served::stopped;
        }
        // Bytes whose time passed during the wait are the line's before anything logged now.
        now = Clock::now();
        if (!receiveDue(now)) {
            return Served::hungUp;
        }
        if (fds[2].revents != 0 && line_->takeClientEvents()) {
            log(now, "client -- gone, and the exclusive-use flag it left set is cleared");
        }
        if (fds[0].revents & POLLOUT) {
            waitingToWrite_ = false;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0 && pacedInput) {
                // The bytes cannot have started on the wire before they were read, nor before the
                // ones ahead of them had passed; each is the line's once its 10 bits have.
                const Clock::time_point start = std::max(inputBusyUntil_, Clock::now());
                for (ssize_t i = 0; i < n; ++i) {
                    input_.push_back({start + inputByteTime * (i + 1), buffer[i]});
                }
                inputBusyUntil_ = input_.back().at;
            } else if (n > 0) {
                now = Clock::now();
                for (const Received& received : framer_->push(buffer, static_cast<std::size_t>(n), now)) {
                    if (!handle(received, now)) {
                        return Served::hungUp;
                    }
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return Served::lost;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Nothing to read and never will be: the other side is gone for good.
            return Served::lost;
        }
    }
}

bool Server::handle(const Received& received, Clock::time_point now)
{
    if (!received.isRequest()) {
        log(now, "noise " + hex(received.wire) + " -- " + received.note);
        return true;
    }
    const ModbusFrame& frame = received.frame;
    const std::string request = log_ ? "request " + hex(received.wire) : std::string();
    if (const std::optional<SharedSettings> master = line_ ? line_->sharedSettings() : std::nullopt) {
        // A UART at another speed than the master's reads garbage with framing errors, which
        // almost never makes a frame for its address with a good CRC: the controller stays
        // silent, and the master sees a timeout, as on a real line.
        if (master->baud != settings_.baud) {
            const std::string at = master->baud > 0 ? std::to_string(master->baud) + " bit/s, " : std::string();
            log(now, request + " -- ignored: speed differs (" + at + "not " + std::to_string(settings_.baud) + ")");
            return true;
        }
        // The bytes of a master with other stop bits reach a real UART as framing errors: not heard.
        if (master->stopBits != settings_.stopBits) {
            log(now, request + " -- ignored: stop bits differ");
            return true;
        }
    }
    // Every slave tells a bad CRC and a broadcast alike; only the address picks one.
    Slave* target = &slaves_.begin()->second;
    Slave::Outcome outcome = target->check(frame);
    if (outcome == Slave::Outcome::otherSlave) {
        const auto found = slaves_.find(frame[0]);
        target = found == slaves_.end() ? nullptr : &found->second;
        outcome = target ? Slave::Outcome::replied : Slave::Outcome::otherSlave;
    }
    switch (outcome) {
    case Slave::Outcome::badCrc:
        log(now, request + " -- ignored: bad CRC");
        return true;
    case Slave::Outcome::otherSlave:
        log(now, request + " -- ignored: for slave " + std::to_string(frame[0]));
        return true;
    case Slave::Outcome::otherBroadcast: {
        char function[8];
        std::snprintf(function, sizeof function, "0x%02X", frame[1]);
        log(now, request + " -- ignored: broadcast of function " + function);
        return true;
    }
    case Slave::Outcome::replied:
    case Slave::Outcome::broadcast:
        break;
    }
    const Faults& faults = settings_.faults;
    ++requests_;
    if (faults.hangupAfter >= 0 && requests_ > faults.hangupAfter) {
        log(now, request + (line_ ? " -- line closed (--hangup-after)" : " -- connection closed (--hangup-after)"));
        hangUp();
        return false;
    }
    if (faults.dropEvery > 0 && requests_ % faults.dropEvery == 0) {
        log(now, request + " -- dropped (--drop-every)");
        return true;
    }
    if (faults.silent) {
        log(now, request + " -- not answered (--silent)");
        return true;
    }
    if (outcome == Slave::Outcome::broadcast) {
        for (auto& [address, slave] : slaves_) {
            slave.handle(frame, now);
        }
        log(now, request + " -- broadcast, not answered");
        return true;
    }
    log(now, request);
    queueReply(target->handle(frame, now).reply, received, now);
    return true;
}

bool Server::receiveDue(Clock::time_point now)
{
    while (!input_.empty() && input_.front().at <= now) {
        const Arrival arrival = input_.front();
        input_.pop_front();
        // The byte's own time: the framer sees the wire's gaps, and a reply is due from the end of
        // the request's last byte, however late the wake-up that delivers it.
        for (const Received& received : framer_->push(&arrival.byte, 1, arrival.at)) {
            if (!handle(received, arrival.at)) {
                return false;
            }
        }
    }
    return true;
}

void Server::hangUp()
{
    if (line_) {
        line_->close();
        return;
    }
    // Like an unplugged gateway: nothing listens any more, and the connection drops, in this
    // order, so a client that sees it drop cannot connect again.
    listener_->close();
    connection_.reset();
}

void Server::queueReply(ModbusFrame reply, const Received& request, Clock::time_point now)
{
    const Faults& faults = settings_.faults;
    ++replies_;
    std::string note;
    if (faults.wrongSlave) {
        reply[0] = static_cast<std::uint8_t>(reply[0] >= 247 ? 1 : reply[0] + 1);
        reply.resize(reply.size() - 2);
        rtu::appendCrc(reply);
        note += " -- from slave " + std::to_string(reply[0]) + " (--wrong-slave)";
    }
    if (faults.crcErrorEvery > 0 && replies_ % faults.crcErrorEvery == 0) {
        reply.back() ^= 0xFF;
        note += " -- CRC spoiled (--crc-error-every)";
    }
    Clock::duration due = std::chrono::milliseconds(faults.delayMs);
    if (faults.lateEvery > 0 && replies_ % faults.lateEvery == 0) {
        due += std::chrono::milliseconds(faults.lateMs);
        note += " -- late by " + std::to_string(faults.lateMs) + " ms (--late-every)";
    }
    ModbusFrame wire = framer_->wrap(reply, request);
    Reply queued;
    queued.logText = log_ ? "reply " + hex(wire) + note : std::string();

    const std::size_t cut = faults.splitReplyMs >= 0 ? wire.size() / 2 : wire.size();
    const Clock::duration gap = std::chrono::milliseconds(std::max(faults.splitReplyMs, 0));
    if (faults.pace) {
        // Each byte is handed over at the end of its 10 bits, as a UART's receiver has it.
        const Clock::duration oneByte = byteTime(settings_.baud);
        Clock::duration next{};
        for (std::size_t i = 0; i < wire.size(); ++i) {
            if (i == cut && i > 0) {
                next += gap;
            }
            next += oneByte;
            queued.chunks.push_back({next, {wire[i]}});
        }
        queued.lineTime = next;
    } else if (cut > 0 && cut < wire.size()) {
        queued.chunks.push_back({{}, ModbusFrame(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut))});
        queued.chunks.push_back({gap, ModbusFrame(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end())});
        queued.lineTime = gap;
    } else {
        queued.chunks.push_back({{}, std::move(wire)});
        queued.lineTime = {};
    }
    waiting_.emplace(now + due, std::move(queued));
}

std::optional<Clock::time_point> Server::nextSend() const
{
    if (!output_.empty()) {
        return output_.front().at;
    }
    if (!waiting_.empty()) {
        return waiting_.begin()->first;
    }
    return std::nullopt;
}

bool Server::sendDue(int fd, bool socket, Clock::time_point now)
{
    while (!waitingToWrite_) {
        if (output_.empty()) {
            // The line is free: the reply due first goes next, once it is due, after the
            // line time of the one before.
            if (waiting_.empty() || waiting_.begin()->first > now) {
                return true;
            }
            Reply reply = std::move(waiting_.begin()->second);
            const Clock::time_point start = std::max(waiting_.begin()->first, lineFreeAt_);
            waiting_.erase(waiting_.begin());
            for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
                output_.push_back({start + reply.chunks[i].offset, std::move(reply.chunks[i].bytes),
                                   i == 0 ? std::move(reply.logText) : std::string()});
            }
            lineFreeAt_ = start + reply.lineTime;
        }
        Timed& chunk = output_.front();
        if (chunk.at > now) {
            return true;
        }
        if (!chunk.logText.empty()) {
            log(now, chunk.logText);
            chunk.logText.clear();
        }
        // A client gone from a socket is an error to handle here, not a SIGPIPE.
        const ssize_t n = socket ? ::send(fd, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd, chunk.bytes.data(), chunk.bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                waitingToWrite_ = true;
                return true;
            }
            return false;
        }
        chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + n);
        if (chunk.bytes.empty()) {
            output_.pop_front();
        } else {
            waitingToWrite_ = true;
        }
    }
    return true;
}

void Server::log(Clock::time_point at, const std::string& text) const
{
    if (!log_) {
        return;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f ", std::chrono::duration<double>(at - startedAt_).count());
    log_(stamp + text);
}

BackgroundSimulator::BackgroundSimulator(const ServerSettings& settings, LogSink log)
    : server_(Line::openPty(settings.baud, settings.stopBits), settings, std::move(log)),
      thread_([this] { server_.run(); })
{
}

BackgroundSimulator::BackgroundSimulator(TcpFraming framing, const ServerSettings& settings, LogSink log)
    : server_(Listener::open(ListenAddress{}, framing), settings, std::move(log)), thread_([this] { server_.run(); })
{
}

BackgroundSimulator::~BackgroundSimulator()
{
    server_.stop();
    thread_.join();
}

}  // namespace zentravo::sim
