// The simulator's line server as a master sees it on the raw pseudo-terminal: when replies go
// out, in which order, and that each goes out whole.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zentravo/modbus_rtu.h"
#include "zentravo/sim/server.h"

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

// The master's end of the simulator's line.
class Master {
public:
    explicit Master(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Master()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    void send(const ModbusFrame& frame) { ASSERT_EQ(::write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size())); }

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
            const Clock::time_point now = Clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                got.push_back({buffer[i], now});
            }
        }
        return got;
    }

private:
    int fd_;
};

ModbusFrame bytesOf(const std::vector<Master::Byte>& bytes, std::size_t from, std::size_t to)
{
    ModbusFrame out;
    for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
        out.push_back(bytes[i].value);
    }
    return out;
}

class LogLines {
public:
    LogSink sink()
    {
        return [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> matching(const std::string& text) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

// Every second reply late by 300 ms: the request after the late one is answered on time, and
// the late reply follows whole at its time.
TEST(Server, LateReplyLetsTheNextRequestBeAnsweredFirst)
{
    ServerSettings settings;
    settings.faults.lateEvery = 2;
    settings.faults.lateMs = 300;
    LogLines log;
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

// On a slow paced line a reply that falls due while another is going out byte by byte waits for
// that one's last byte instead of mixing its bytes in: a late reply behind an on-time one, and
// an on-time reply behind a late one already on the line.
TEST(Server, RepliesGoOutWholeOnAPacedLine)
{
    ServerSettings settings;
    settings.baud = 1200;  // 8.3 ms a byte: the speed reply takes 58 ms, the position reply 75 ms
    settings.faults.pace = true;
    settings.faults.lateEvery = 2;
    settings.faults.lateMs = 30;
    BackgroundSimulator sim(settings);
    Master master(sim.path());
    ASSERT_TRUE(master.isOpen());
    const std::size_t both = kSpeedReply.size() + kPositionReply.size();

    // Reply 1 on time; reply 2 falls due 30 ms later, in the middle of reply 1.
    master.send(kReadSpeed);
    master.send(kReadPosition);
    std::vector<Master::Byte> got = master.receive(both, milliseconds(2000));
    EXPECT_EQ(bytesOf(got, 0, kSpeedReply.size()), kSpeedReply);
    EXPECT_EQ(bytesOf(got, kSpeedReply.size(), both), kPositionReply);

    master.send(kReadSpeed);
    EXPECT_EQ(bytesOf(master.receive(kSpeedReply.size(), milliseconds(2000)), 0, 99), kSpeedReply) << "reply 3";
    // Reply 4 goes out 30 ms late and is on the line until 105 ms; reply 5 is asked for at 50 ms.
    master.send(kReadPosition);
    std::this_thread::sleep_for(milliseconds(50));
    master.send(kReadSpeed);
    got = master.receive(both, milliseconds(2000));
    EXPECT_EQ(bytesOf(got, 0, kPositionReply.size()), kPositionReply);
    EXPECT_EQ(bytesOf(got, kPositionReply.size(), both), kSpeedReply);
}
