// The simulator's serial line and its poll() loop (POSIX). Every wait has a deadline or an
// event, and every wake-up either moves bytes, ends a silence or ends the loop: nothing spins.

#include "zentravo/sim/server.h"

#include <fcntl.h>
#include <poll.h>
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

// The client's own speed table, so the simulator takes every speed the client can set.
#include "serial/posix_line.h"

namespace zentravo::sim {

namespace {

std::runtime_error osError(const std::string& step)
{
    return std::runtime_error(step + ": " + std::strerror(errno));
}

// Raw binary 8N1: nothing echoed, translated or special, receiver on, modem lines ignored.
void makeRaw(int fd, int baud, bool speedRequired)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        throw osError("cannot read the line settings");
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= static_cast<tcflag_t>(~(CSTOPB | CRTSCTS));
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    speed_t speed = 0;
    if (serial::speedConstant(baud, speed)) {
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
    } else if (speedRequired) {
        throw std::runtime_error("unsupported line speed " + std::to_string(baud));
    }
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

Line Line::openPty(int baud)
{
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
    makeRaw(line.heldClientSide_.get(), baud, false);
    return line;
}

Line Line::openDevice(const std::string& path, int baud)
{
    Line line;
    line.path_ = path;
    line.io_ = Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (line.io_.get() < 0) {
        throw osError("cannot open " + path);
    }
    makeRaw(line.io_.get(), baud, true);
    ::tcflush(line.io_.get(), TCIOFLUSH);
    return line;
}

void Line::close()
{
    io_.reset();
    heldClientSide_.reset();
}

Server::Server(Line line, const ServerSettings& settings, LogSink log)
    : line_(std::move(line)),
      path_(line_.path()),
      settings_(settings),
      log_(std::move(log)),
      slave_(settings.slave),
      assembler_(rtu::frameSilence(settings.baud)),
      startedAt_(Clock::now())
{
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) {
        throw osError("cannot create a pipe");
    }
    wakeRead_ = Fd(fds[0]);
    wakeWrite_ = Fd(fds[1]);
    setFlags(wakeRead_.get());
    setFlags(wakeWrite_.get());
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
    std::uint8_t buffer[512];
    for (;;) {
        Clock::time_point now = Clock::now();
        for (const rtu::FrameAssembler::Piece& piece : assembler_.idle(now)) {
            if (!handlePiece(piece, now)) {
                return End::hungUp;
            }
        }
        if (!sendDue(now)) {
            line_.close();
            return End::lineLost;
        }

        std::optional<Clock::time_point> wakeAt = assembler_.silenceEnds();
        const std::optional<Clock::time_point> sendAt = waitingToWrite_ ? std::nullopt : nextSend();
        if (sendAt) {
            wakeAt = wakeAt ? std::min(*wakeAt, *sendAt) : *sendAt;
        }
        timespec timeout{};
        if (wakeAt) {
            timeout = toTimespec(*wakeAt - now);
        }
        pollfd fds[2] = {
            {line_.fd(), static_cast<short>(POLLIN | (waitingToWrite_ ? POLLOUT : 0)), 0},
            {wakeRead_.get(), POLLIN, 0},
        };
        const int ready = ::ppoll(fds, 2, wakeAt ? &timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            line_.close();
            return End::lineLost;
        }
        if (fds[1].revents != 0) {
            return End::stopped;
        }
        if (fds[0].revents & POLLOUT) {
            waitingToWrite_ = false;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(line_.fd(), buffer, sizeof buffer);
            if (n > 0) {
                now = Clock::now();
                for (const rtu::FrameAssembler::Piece& piece : assembler_.push(buffer, static_cast<std::size_t>(n), now)) {
                    if (!handlePiece(piece, now)) {
                        return End::hungUp;
                    }
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                line_.close();
                return End::lineLost;
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Nothing to read and never will be: the other side is gone for good.
            line_.close();
            return End::lineLost;
        }
    }
}

bool Server::handlePiece(const rtu::FrameAssembler::Piece& piece, Clock::time_point now)
{
    if (!piece.complete) {
        if (log_) {
            log(now, "noise " + hex(piece.bytes) + " -- incomplete frame dropped");
        }
        return true;
    }
    const std::string request = log_ ? "request " + hex(piece.bytes) : std::string();
    switch (slave_.check(piece.bytes)) {
    case Slave::Outcome::badCrc:
        log(now, request + " -- ignored: bad CRC");
        return true;
    case Slave::Outcome::otherSlave:
        log(now, request + " -- ignored: for slave " + std::to_string(piece.bytes[0]));
        return true;
    case Slave::Outcome::replied:
        break;
    }
    const Faults& faults = settings_.faults;
    ++requests_;
    if (faults.hangupAfter >= 0 && requests_ > faults.hangupAfter) {
        log(now, request + " -- line closed (--hangup-after)");
        line_.close();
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
    log(now, request);
    queueReply(slave_.handle(piece.bytes, now).reply, now);
    return true;
}

void Server::queueReply(ModbusFrame reply, Clock::time_point now)
{
    const Faults& faults = settings_.faults;
    ++replies_;
    std::string note;
    if (faults.wrongSlave) {
        const std::uint8_t address = settings_.slave.address;
        reply[0] = static_cast<std::uint8_t>(address >= 247 ? 1 : address + 1);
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
    Reply queued;
    queued.logText = log_ ? "reply " + hex(reply) + note : std::string();

    const std::size_t cut = faults.splitReplyMs >= 0 ? reply.size() / 2 : reply.size();
    const Clock::duration gap = std::chrono::milliseconds(std::max(faults.splitReplyMs, 0));
    if (faults.pace) {
        // 10 bits a byte: start bit, 8 data bits, stop bit.
        const auto byteTime = std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(10'000'000'000LL / std::max(settings_.baud, 1)));
        Clock::duration next{};
        for (std::size_t i = 0; i < reply.size(); ++i) {
            if (i == cut && i > 0) {
                next += gap;
            }
            queued.chunks.push_back({next, {reply[i]}});
            next += byteTime;
        }
        queued.lineTime = next;
    } else if (cut > 0 && cut < reply.size()) {
        queued.chunks.push_back({{}, ModbusFrame(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(cut))});
        queued.chunks.push_back({gap, ModbusFrame(reply.begin() + static_cast<std::ptrdiff_t>(cut), reply.end())});
        queued.lineTime = gap;
    } else {
        queued.chunks.push_back({{}, std::move(reply)});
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

bool Server::sendDue(Clock::time_point now)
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
        const ssize_t n = ::write(line_.fd(), chunk.bytes.data(), chunk.bytes.size());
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
    : server_(Line::openPty(settings.baud), settings, std::move(log)), thread_([this] { server_.run(); })
{
}

BackgroundSimulator::~BackgroundSimulator()
{
    server_.stop();
    thread_.join();
}

}  // namespace zentravo::sim
