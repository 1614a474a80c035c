// Bus::cancel() ends a TCP connect still being made, against a listener on 127.0.0.1 whose queue
// is full, so that the connection's first packet goes unanswered (as Linux does; other systems
// may refuse such a connection at once, so this file is built on POSIX systems only).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tcp_peer.h"
#include "timing.h"
#include "zentravo/bus.h"
#include "zentravo/transports.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

TEST(CancelOfTheBus, EndsATcpConnectStillBeingMade)
{
    std::string why;
    const zt::PeerSocket listener = zt::PeerSocket::listenOnLoopback(false, 0, why);
    ASSERT_TRUE(listener.valid()) << why;
    // The connections that complete fill the queue; the first that does not shows it full.
    std::vector<std::unique_ptr<zentravo::Transport>> held;
    for (int i = 0; i < 8; ++i) {
        zentravo::Link link = zentravo::makeTcpTransport("127.0.0.1", listener.port(), zentravo::Framing::rtu, 0.2);
        if (!link.transport->open().ok()) {
            break;
        }
        held.push_back(std::move(link.transport));
    }
    ASSERT_LT(held.size(), 8U) << "the listener's queue never filled";

    zentravo::Bus bus(zentravo::makeTcpTransport("127.0.0.1", listener.port(), zentravo::Framing::rtu, 5.0), 5.0);
    zentravo::ConnectFailure failure;
    std::atomic<bool> done{false};
    bool connected = true;
    const Clock::time_point start = Clock::now();
    std::thread connector([&] {
        connected = bus.connect(failure);
        done = true;
    });
    // Nothing tells when the connect has begun: a cancel before it would not count, so the
    // cancels go on until it has ended.
    while (!done) {
        bus.cancel();
        std::this_thread::sleep_for(Ms(10));
    }
    connector.join();
    EXPECT_LT(Clock::now() - start, zt::scaled(Ms(1000)));
    EXPECT_FALSE(connected);
    EXPECT_EQ(failure.code, zentravo::Errc::cancelled);
    EXPECT_EQ(failure.message, "Cancelled");
    EXPECT_FALSE(bus.isConnected());
}

}  // namespace
