// The simulator's line server as a master sees it on the raw pseudo-terminal or a raw TCP
// connection: when replies go out, in which order, that each goes out whole, which slave answers,
// and what a TCP stream carries.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zentravo/modbus_rtu.h"
#include "zentravo/sim/server.h"

#include "capture.h"
#include "memory_line.h"
#include "timing.h"

namespace rtu = zentravo::rtu;
using namespace zentravo::sim;
using std::chrono::milliseconds;

namespace {

ModbusFrame withCrc(ModbusFrame body)
{
    rtu::appendCrc(body);
    return body;
}

// Position (two registers) and speed (one) at rest, and their replies.
const ModbusFrame kReadPosition = withCrc({0x01, 0x03, 0x04, 0x18, 0x00, 0x02});
const ModbusFrame kPositionReply = withCrc({0x01, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00});
const ModbusFrame kReadSpeed = withCrc({0x01, 0x03, 0x04, 0x1A, 0x00, 0x01});
const ModbusFrame kSpeedReply = withCrc({0x01, 0x03, 0x02, 0x00, 0x00});

// The master's end of the simulator's line, or of a TCP connection to it.
class Master {
public:
    explicit Master(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    // Connects to "127.0.0.1:PORT".
    static Master tcp(const std::string& address)
    {
        const std::size_t colon = address.rfind(':');
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
        ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
        Master master(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        master.socket_ = true;
        const int on = 1;
        ::setsockopt(master.fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(master.fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
            master.close();
        }
        return master;
    }
    Master(Master&& other) noexcept : fd_(other.fd_), socket_(other.socket_) { other.fd_ = -1; }
    ~Master()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void send(const ModbusFrame& frame)
    {
        // MSG_NOSIGNAL: a closed connection fails the test instead of ending it with SIGPIPE.
        const ssize_t n = socket_ ? ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL)
                                  : ::write(fd_, frame.data(), frame.size());
        ASSERT_EQ(n, static_cast<ssize_t>(frame.size()));
    }

    // Writes noise until `limit` bytes have gone or the line has taken none for `wait`; how many went.
    std::size_t writeUntilFull(std::size_t limit, milliseconds wait)
    {
        const std::vector<std::uint8_t> noise(4096, 0x00);
        std::size_t written = 0;
        while (written < limit) {
            const ssize_t n = ::write(fd_, noise.data(), noise.size());
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            pollfd fds{fd_, POLLOUT, 0};
            if ((n < 0 && errno != EAGAIN) || ::poll(&fds, 1, static_cast<int>(wait.count())) <= 0) {
                break;
            }
        }
        return written;
    }

    struct Byte {
        std::uint8_t value;
        Clock::time_point at;
    };
    // Bytes as they arrive, until `count` have or `limit` has passed.
    std::vector<Byte> receive(std::size_t count, milliseconds limit)
    {
        std::vector<Byte> got;
        const Clock::time_point deadline = Clock::now() + limit;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd fds{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&fds, 1, static_cast<int>(left) + 1) <= 0) {
                break;
            }
            std::uint8_t buffer[64];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            const Clock::time_point now = Clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                got.push_back({buffer[i], now});
            }
        }
        return got;
    }

    // The bytes of a reply: what arrives until `count` have or `limit` has passed.
    ModbusFrame reply(std::size_t count, milliseconds limit = milliseconds(1000))
    {
        ModbusFrame out;
        for (const Byte& byte : receive(count, limit)) {
            out.push_back(byte.value);
        }
        return out;
    }
    // Whether the other side closes within `limit`: end of stream, or a reset.
    bool closedWithin(milliseconds limit)
    {
        pollfd fds{fd_, POLLIN, 0};
        if (::poll(&fds, 1, static_cast<int>(limit.count())) <= 0) {
            return false;
        }
        std::uint8_t byte = 0;
        return ::read(fd_, &byte, 1) <= 0;
    }

private:
    explicit Master(int fd) : fd_(fd) {}
    int fd_;
    bool socket_ = false;
};

ModbusFrame bytesOf(const std::vector<Master::Byte>& bytes, std::size_t from, std::size_t to)
{
    ModbusFrame out;
    for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
        out.push_back(bytes[i].value);
    }
    return out;
}

}  // namespace

// Every second reply late by 300 ms: the request after the late one is answered on time, and
// the late reply follows whole at its time.
TEST(Server, LateReplyLetsTheNextRequestBeAnsweredFirst)
{
    ServerSettings settings;
    settings.faults.lateEvery = 2;
    settings.faults.lateMs = 300;
    zt::LogLines log;
    BackgroundSimulator sim(settings, log.sink());
    Master master(sim.path());
    ASSERT_TRUE(master.isOpen());

    master.send(kReadSpeed);
    EXPECT_EQ(bytesOf(master.receive(kSpeedReply.size(), milliseconds(1000)), 0, 99), kSpeedReply) << "reply 1, on time";

    const Clock::time_point sent = Clock::now();
    master.send(kReadPosition);  // reply 2: late
    master.send(kReadSpeed);     // reply 3: on time
    const std::vector<Master::Byte> got = master.receive(kSpeedReply.size() + kPositionReply.size(), milliseconds(2000));
    ASSERT_EQ(got.size(), kSpeedReply.size() + kPositionReply.size());
    EXPECT_EQ(bytesOf(got, 0, kSpeedReply.size()), kSpeedReply);
    EXPECT_EQ(bytesOf(got, kSpeedReply.size(), got.size()), kPositionReply);
    const auto msAfterSending = [&](std::size_t i) {
        return std::chrono::duration_cast<milliseconds>(got[i].at - sent).count();
    };
    EXPECT_LT(msAfterSending(kSpeedReply.size() - 1), 200) << "the on-time reply waited for the late one";
    EXPECT_GE(msAfterSending(kSpeedReply.size()), 290) << "the late reply came early";

    // Logged as sent: the late reply last, with the note naming its fault.
    const std::vector<std::string> replies = log.matching(" reply ");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_NE(replies[0].find(" reply " + hex(kSpeedReply)), std::string::npos) << replies[0];
    EXPECT_NE(replies[1].find(" reply " + hex(kSpeedReply)), std::string::npos) << replies[1];
    EXPECT_EQ(replies[1].find("--late-every"), std::string::npos) << replies[1];
    EXPECT_NE(replies[2].find(" reply " + hex(kPositionReply) + " -- late by 300 ms (--late-every)"), std::string::npos)
        << replies[2];
}

// A paced byte reaches the master when a wire would have carried all 10 of its bits, never
// sooner: the first one byte time after the request, the last (the seventh of the speed reply)
// seven.
TEST(Server, APacedByteArrivesAfterItsTenBits)
{
    ServerSettings settings;
    settings.baud = 1200;  // 8.3 ms a byte
    settings.faults.pace = true;
    BackgroundSimulator sim(settings);
    Master master(sim.path());
    ASSERT_TRUE(master.isOpen());
    const auto byteTime = std::chrono::microseconds(10'000'000 / settings.baud);
    const Clock::time_point sent = Clock::now();
    master.send(kReadSpeed);
    const std::vector<Master::Byte> got = master.receive(kSpeedReply.size(), milliseconds(2000));
    ASSERT_EQ(bytesOf(got, 0, got.size()), kSpeedReply);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto after = std::chrono::duration_cast<std::chrono::microseconds>(got[i].at - sent);
        EXPECT_GE(after.count(), (byteTime * static_cast<int>(i + 1)).count()) << "µs after the request, byte " << i;
    }
}

// A paced line carries the request at 10 bits a byte too, however fast the pseudo-terminal
// delivers it: a reply's first byte comes one byte time after the request's last byte has passed,
// and a request sent while the one before is still on the wire follows it there.
TEST(Server, APacedRequestTakesItsWireTimeBeforeTheReply)
{
    ServerSettings settings;
    settings.baud = 1200;  // 8.3 ms a byte
    settings.faults.pace = true;
    const auto byteTime = std::chrono::microseconds(10'000'000 / settings.baud);
    ModbusFrame both = kReadSpeed;
    both.insert(both.end(), kReadPosition.begin(), kReadPosition.end());
    const ModbusFrame replies = [] {
        ModbusFrame out = kSpeedReply;
        out.insert(out.end(), kPositionReply.begin(), kPositionReply.end());
        return out;
    }();
    // When each reply byte's 10 bits end, in byte times after the first write: the speed reply's
    // after the 8 bytes of its request, the position reply's after the 16 of both requests.
    std::vector<int> due;
    for (std::size_t i = 0; i < kSpeedReply.size(); ++i) {
        due.push_back(8 + static_cast<int>(i) + 1);
    }
    for (std::size_t i = 0; i < kPositionReply.size(); ++i) {
        due.push_back(16 + static_cast<int>(i) + 1);
    }

    struct Case {
        const char* what;
        std::vector<ModbusFrame> writes;
        std::size_t replyBytes;
    };
    // 20 ms apart: read apart by the simulator, and well within the first request's 67 ms.
    const Case cases[] = {
        {"one request", {kReadSpeed}, kSpeedReply.size()},
        {"two requests in one write", {both}, replies.size()},
        {"the second written 20 ms after the first", {kReadSpeed, kReadPosition}, replies.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BackgroundSimulator sim(settings);
        Master master(sim.path());
        ASSERT_TRUE(master.isOpen());
        const Clock::time_point sent = Clock::now();
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(milliseconds(20));
            }
            master.send(c.writes[i]);
        }
        const std::vector<Master::Byte> got = master.receive(c.replyBytes, milliseconds(3000));
        ASSERT_EQ(bytesOf(got, 0, got.size()), ModbusFrame(replies.begin(), replies.begin() + c.replyBytes));
        for (std::size_t i = 0; i < got.size(); ++i) {
            const auto after = std::chrono::duration_cast<std::chrono::microseconds>(got[i].at - sent);
            EXPECT_GE(after.count(), (byteTime * due[i]).count()) << "µs after the first write, byte " << i;
        }
        EXPECT_LT(got.back().at - sent, byteTime * due[c.replyBytes - 1] + zt::scaled(milliseconds(100)))
            << "the last byte";
    }
}

// A paced line takes bytes no faster than it carries them: a master that writes far more than it
// can carry finds the line full, as a UART's buffer would be, rather than the simulator taking it
// all in at once.
TEST(Server, APacedLineHoldsBackWhatItCannotCarryYet)
{
    ServerSettings settings;
    settings.baud = 1200;
    settings.faults.pace = true;
    BackgroundSimulator sim(settings);
    Master master(sim.path());
    ASSERT_TRUE(master.isOpen());
    const std::size_t limit = std::size_t{4} << 20;  // at 1200 bit/s some ten hours of the line
    EXPECT_LT(master.writeUntilFull(limit, milliseconds(200)), limit);
}

// On a slow paced line a reply that falls due while another is going out byte by byte waits for
// that one's last byte instead of mixing its bytes in: a late reply behind an on-time one, and
// an on-time reply behind a late one already on the line.
TEST(Server, RepliesGoOutWholeOnAPacedLine)
{
    ServerSettings settings;
    settings.baud = 1200;  // 8.3 ms a byte: a request takes 67 ms, the speed reply 58 ms
    settings.faults.pace = true;
    settings.faults.lateEvery = 2;
    settings.faults.lateMs = 30;
    BackgroundSimulator sim(settings);
    Master master(sim.path());
    ASSERT_TRUE(master.isOpen());
    // The motion block's 7 registers: a 19-byte reply, 158 ms on the line.
    const ModbusFrame readMotion = rtu::buildReadHoldingRegisters(1, 0x0102, 7);
    const std::size_t motionReply = 5 + 2 * 7;
    const std::size_t both = motionReply + kSpeedReply.size();
    const auto wholeMotionReply = [&](const std::vector<Master::Byte>& got) {
        const ModbusFrame reply = bytesOf(got, 0, motionReply);
        RegisterValues values;
        return rtu::checkReply(reply, 1).ok() && rtu::checkReadReply(reply, 7, values).ok();
    };

    // Reply 1 on time, on the line from 67 to 225 ms; reply 2's request ends at 133 ms, and the
    // reply falls due 30 ms later, in the middle of reply 1.
    master.send(readMotion);
    master.send(kReadSpeed);
    std::vector<Master::Byte> got = master.receive(both, milliseconds(2000));
    EXPECT_TRUE(wholeMotionReply(got)) << hex(bytesOf(got, 0, got.size()));
    EXPECT_EQ(bytesOf(got, motionReply, both), kSpeedReply);

    master.send(kReadSpeed);
    EXPECT_EQ(bytesOf(master.receive(kSpeedReply.size(), milliseconds(2000)), 0, 99), kSpeedReply) << "reply 3";
    // Reply 4 goes out 30 ms late, on the line from 97 to 255 ms; reply 5 is asked for at 50 ms,
    // its request follows the one before on the wire, and it falls due at 133 ms.
    master.send(readMotion);
    std::this_thread::sleep_for(milliseconds(50));
    master.send(kReadSpeed);
    got = master.receive(both, milliseconds(2000));
    EXPECT_TRUE(wholeMotionReply(got)) << hex(bytesOf(got, 0, got.size()));
    EXPECT_EQ(bytesOf(got, motionReply, both), kSpeedReply);
}

// Three slaves on one line: each answers its own requests from its own registers and actuator;
// requests for an address not served, and broadcast reads, get nothing.
TEST(Server, EachAddressAnswersItsOwnOnly)
{
    ServerSettings settings;
    settings.addresses = {1, 3, 200};
    zt::LogLines log;
    BackgroundSimulator sim(settings, log.sink());
    Master master(sim.path());
    ASSERT_TRUE(master.isOpen());

    // A speed of its own for each: 10 + its address.
    for (const std::uint8_t address : settings.addresses) {
        const ModbusFrame write = rtu::buildWriteSingleRegister(address, 0x0104, static_cast<std::uint16_t>(10 + address));
        master.send(write);
        EXPECT_EQ(master.reply(write.size()), write) << "slave " << int{address};
    }
    // Only slave 3 is sent on its way.
    master.send(rtu::buildWriteMultipleRegisters(3, 0x0102, {0, 9000, 13, 25, 60, 60, 1}));
    EXPECT_EQ(master.reply(8).size(), 8u);
    std::this_thread::sleep_for(milliseconds(100));

    struct Case {
        std::uint8_t address;
        bool answers;
        std::uint16_t speed;
        bool moved;
    };
    const Case cases[] = {
        {1, true, 11, false}, {3, true, 13, true},     {200, true, 210, false},
        {2, false, 0, false}, {4, false, 0, false},    {247, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("slave " + std::to_string(c.address));
        master.send(rtu::buildReadHoldingRegisters(c.address, 0x0104, 1));
        const ModbusFrame speed = master.reply(7, milliseconds(c.answers ? 1000 : 150));
        if (!c.answers) {
            EXPECT_TRUE(speed.empty()) << hex(speed);
            EXPECT_EQ(log.matching(" -- ignored: for slave " + std::to_string(c.address)).size(), 1u);
            continue;
        }
        RegisterValues values;
        ASSERT_TRUE(rtu::checkReply(speed, c.address).ok()) << hex(speed);
        ASSERT_TRUE(rtu::checkReadReply(speed, 1, values).ok()) << hex(speed);
        EXPECT_EQ(values, (RegisterValues{c.speed}));
        master.send(rtu::buildReadHoldingRegisters(c.address, 0x0418, 2));
        const ModbusFrame position = master.reply(9);
        ASSERT_TRUE(rtu::checkReadReply(position, 2, values).ok()) << hex(position);
        EXPECT_EQ(values[1] > 0, c.moved) << values[1];
    }

    master.send(rtu::buildReadHoldingRegisters(0, 0x0104, 1));
    EXPECT_TRUE(master.reply(7, milliseconds(150)).empty());
    EXPECT_EQ(log.matching(" -- ignored: broadcast of function 0x03").size(), 1u);
}

// RTU frames over TCP: cut by length wherever the stream splits them, a pause inside a frame
// does not end it, frames sent together are answered in order, other addresses get nothing.
TEST(ClientWatch, TwoClosesInARowStillEndTheCount)
{
    // The system merges a close into the one before it while that one is unread: two clients that
    // leave at once, one of them having set the exclusive-use flag, are one event.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string path = ::ptsname(master);
    const int held = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    zentravo::sim::ClientWatch watch = zentravo::sim::ClientWatch::start(path, held);
    if (watch.fd() < 0) {
        GTEST_SKIP() << "no file events for a terminal here";
    }
    const int first = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(first, 0);
    EXPECT_FALSE(watch.update());
    const int second = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(second, 0);
    EXPECT_FALSE(watch.update());
    ASSERT_EQ(::ioctl(first, TIOCEXCL), 0);
    ::close(first);
    ::close(second);
    EXPECT_TRUE(watch.update());
    int exclusive = 1;
    ASSERT_EQ(::ioctl(held, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(held);
    ::close(master);
}

// Over TCP a stream brings a request at once, as a gateway hands it on; --pace times the reply's
// bytes only. At 100 bit/s a paced request would take 800 ms before the reply's first byte.
TEST(TcpServer, PaceTimesTheReplyOnly)
{
    ServerSettings settings;
    settings.baud = 100;  // 100 ms a byte
    settings.faults.pace = true;
    BackgroundSimulator sim(TcpFraming::rtu, settings);
    Master master = Master::tcp(sim.path());
    ASSERT_TRUE(master.isOpen());
    const auto byteTime = milliseconds(10'000 / settings.baud);
    const Clock::time_point sent = Clock::now();
    master.send(kReadSpeed);
    const std::vector<Master::Byte> got = master.receive(1, milliseconds(3000));
    ASSERT_EQ(bytesOf(got, 0, got.size()), ModbusFrame{kSpeedReply[0]});
    const auto after = std::chrono::duration_cast<milliseconds>(got[0].at - sent).count();
    EXPECT_GE(after, byteTime.count()) << "ms after the request";
    EXPECT_LT(after, (byteTime + zt::scaled(milliseconds(200))).count()) << "ms after the request";
}

TEST(TcpServer, RtuFramesOverTheStream)
{
    ServerSettings settings;
    settings.addresses = {1, 2};
    zt::LogLines log;
    BackgroundSimulator sim(TcpFraming::rtu, settings, log.sink());
    ASSERT_EQ(sim.path().rfind("127.0.0.1:", 0), 0u) << sim.path();
    Master master = Master::tcp(sim.path());
    ASSERT_TRUE(master.isOpen());

    const ModbusFrame write = rtu::buildWriteSingleRegister(2, 0x0104, 42);
    master.send(ModbusFrame(write.begin(), write.begin() + 3));
    std::this_thread::sleep_for(milliseconds(50));  // far beyond a line's frame silence
    master.send(ModbusFrame(write.begin() + 3, write.end()));
    EXPECT_EQ(master.reply(write.size()), write);

    const ModbusFrame readOther = rtu::buildReadHoldingRegisters(5, 0x0104, 1);
    const ModbusFrame read1 = rtu::buildReadHoldingRegisters(1, 0x0104, 1);
    const ModbusFrame read2 = rtu::buildReadHoldingRegisters(2, 0x0104, 1);
    ModbusFrame together = readOther;
    together.insert(together.end(), read1.begin(), read1.end());
    together.insert(together.end(), read2.begin(), read2.end());
    master.send(together);
    ModbusFrame expected = withCrc({0x01, 0x03, 0x02, 0x00, 0x00});
    const ModbusFrame second = withCrc({0x02, 0x03, 0x02, 0x00, 42});
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(master.reply(expected.size()), expected);
    EXPECT_TRUE(master.reply(1, milliseconds(100)).empty()) << "nothing for slave 5";
    EXPECT_EQ(log.matching(" -- ignored: for slave 5").size(), 1u);
    EXPECT_EQ(log.matching(" connection -- from 127.0.0.1:").size(), 1u);
}

// Modbus TCP: the reply carries the request's transaction id and the unit id; an ADU of another
// protocol is dropped and the one after it answered; a bad length drops what has arrived; a
// broadcast (unit 0) is executed and not answered. The log shows the ADUs.
TEST(TcpServer, ModbusTcpTransactionIdsAndBadAdus)
{
    ServerSettings settings;
    settings.addresses = {1, 2};
    zt::LogLines log;
    BackgroundSimulator sim(TcpFraming::mbap, settings, log.sink());
    Master master = Master::tcp(sim.path());
    ASSERT_TRUE(master.isOpen());

    const ModbusFrame read = zt::adu(0xBEEF, {0x02, 0x03, 0x04, 0x18, 0x00, 0x02}, 0);
    master.send(read);
    const ModbusFrame atRest = zt::adu(0xBEEF, {0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}, 0);
    EXPECT_EQ(master.reply(atRest.size()), atRest);
    EXPECT_EQ(log.matching(" request " + hex(read)).size(), 1u);
    EXPECT_EQ(log.matching(" reply " + hex(atRest)).size(), 1u);

    ModbusFrame twoAdus = zt::adu(1, {0x02, 0x03, 0x04, 0x18, 0x00, 0x02}, 1);
    const ModbusFrame good = zt::adu(2, {0x01, 0x03, 0x01, 0x04, 0x00, 0x01}, 0);
    twoAdus.insert(twoAdus.end(), good.begin(), good.end());
    master.send(twoAdus);
    const ModbusFrame goodReply = zt::adu(2, {0x01, 0x03, 0x02, 0x00, 0x00}, 0);
    EXPECT_EQ(master.reply(goodReply.size() + 1, milliseconds(300)), goodReply) << "only the protocol-0 ADU answered";
    EXPECT_EQ(log.matching(" -- dropped: protocol id 1").size(), 1u);

    master.send({0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 0x01, 0x03, 0x04, 0x18});
    EXPECT_TRUE(master.reply(1, milliseconds(150)).empty());
    EXPECT_EQ(log.matching(" -- dropped: bad length 256").size(), 1u);

    // Unit 0 sets slave 1's and slave 2's speed; then slave 2 reads it back under a new id.
    master.send(zt::adu(4, {0x00, 0x06, 0x01, 0x04, 0x00, 0x37}, 0));
    EXPECT_TRUE(master.reply(1, milliseconds(150)).empty());
    master.send(zt::adu(5, {0x02, 0x03, 0x01, 0x04, 0x00, 0x01}, 0));
    EXPECT_EQ(master.reply(11), zt::adu(5, {0x02, 0x03, 0x02, 0x00, 0x37}, 0));
    EXPECT_EQ(log.matching(" -- broadcast, not answered").size(), 1u);
}

// One connection at a time: a second client waits in the backlog, unanswered, until the first
// closes; then it is accepted and its waiting request answered. The slaves keep their registers.
TEST(TcpServer, TheNextConnectionIsServedWhenTheFirstCloses)
{
    zt::LogLines log;
    BackgroundSimulator sim(TcpFraming::rtu, {}, log.sink());
    Master first = Master::tcp(sim.path());
    ASSERT_TRUE(first.isOpen());
    const ModbusFrame write = rtu::buildWriteSingleRegister(1, 0x0104, 7);
    first.send(write);
    EXPECT_EQ(first.reply(write.size()), write);

    Master second = Master::tcp(sim.path());
    ASSERT_TRUE(second.isOpen()) << "the backlog takes the connection";
    const ModbusFrame read = rtu::buildReadHoldingRegisters(1, 0x0104, 1);
    second.send(read);
    EXPECT_TRUE(second.reply(7, milliseconds(200)).empty()) << "answered while the first was served";

    first.close();
    EXPECT_EQ(second.reply(7), withCrc({0x01, 0x03, 0x02, 0x00, 0x07}));
    EXPECT_EQ(log.matching(" connection -- from ").size(), 2u);
    EXPECT_EQ(log.matching(" connection -- closed by the client").size(), 1u);
}

// --hangup-after on TCP: the connection drops when request N+1 arrives, and nothing listens any
// more, like a gateway unplugged.
TEST(TcpServer, HangupClosesTheConnectionAndTheListener)
{
    ServerSettings settings;
    settings.faults.hangupAfter = 1;
    BackgroundSimulator sim(TcpFraming::mbap, settings);
    Master master = Master::tcp(sim.path());
    ASSERT_TRUE(master.isOpen());
    master.send(zt::adu(1, {0x01, 0x03, 0x04, 0x18, 0x00, 0x02}, 0));
    EXPECT_EQ(master.reply(13).size(), 13u);
    master.send(zt::adu(2, {0x01, 0x03, 0x04, 0x18, 0x00, 0x02}, 0));
    EXPECT_TRUE(master.closedWithin(milliseconds(1000)));
    EXPECT_FALSE(Master::tcp(sim.path()).isOpen()) << "still listening";
}
