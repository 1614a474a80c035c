#include "recovery.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <stdexcept>

#include "capture.h"
#include "stop_token.h"
#include "zentravo/bus.h"
#include "zentravo/error.h"
#include "zentravo/memory_transport.h"

namespace zentravo::cli {
namespace {

TEST(CliRecovery, OnlyReplyFailuresAreRetriedAndOnlyLineFailuresReopen)
{
    struct Case {
        Errc code;
        Failure failure;
    };
    const Case cases[] = {
        {Errc::readFailed, Failure::lostLine},
        {Errc::writeFailed, Failure::lostLine},
        {Errc::setupFailed, Failure::lostLine},
        // A connection the peer closed: the port opens again as after a failed read.
        {Errc::notConnected, Failure::lostLine},
        {Errc::timeout, Failure::reply},
        {Errc::writeIncomplete, Failure::reply},
        {Errc::responseTooShort, Failure::reply},
        {Errc::crc, Failure::reply},
        {Errc::slaveMismatch, Failure::reply},
        {Errc::lengthMismatch, Failure::reply},
        {Errc::functionMismatch, Failure::reply},
        {Errc::echoMismatch, Failure::reply},
        {Errc::protocolMismatch, Failure::reply},
        // An answer, or a failure no retry changes.
        {Errc::modbusException, Failure::other},
        {Errc::valueOutOfRange, Failure::other},
        {Errc::other, Failure::other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(Error(c.code, "detail")), c.failure) << name(c.code);
    }
    // The exception reply to a read keeps a mismatch's text; its code tells it apart.
    EXPECT_EQ(classify(Error(Errc::modbusException, "Response data length mismatch", 2)), Failure::other);
    EXPECT_EQ(classify(std::runtime_error("Zentravo_p_rtu_Servo Error: Read failed")), Failure::other);
}

// After a lost line's port opened again, the line is back once something answered through it,
// and only then: a gateway that takes the connection while nothing behind it answers is not.
TEST(CliRecovery, LineIsBackOnceAReplyCameThrough)
{
    struct Case {
        const char* name;
        Errc code;  // of the first transaction after the reopen; none: it succeeded
        bool back;
    };
    const Case cases[] = {
        {"a reply", Errc::none, true},
        {"an exception reply", Errc::modbusException, true},
        {"a spoiled reply", Errc::crc, true},
        {"a reply cut short", Errc::responseTooShort, true},
        {"no reply", Errc::timeout, false},
        {"a request not sent whole", Errc::writeIncomplete, false},
        {"the connection closed again", Errc::notConnected, false},
        {"refused before sending", Errc::valueOutOfRange, false},
    };
    const std::string lostLine = "zentravo: line lost (Zentravo_p_rtu_Servo Error: Read failed), reconnecting";
    const std::string backLine = "zentravo: line back";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus(std::make_unique<MemoryTransport>("mem"), 0.1);
        ASSERT_TRUE(bus.connect());
        const app::StopToken stop;
        Line line(bus, 0, stop);
        const zt::Capture err(std::cerr);
        ASSERT_TRUE(line.lose(Error(Errc::readFailed, "Read failed")));
        EXPECT_FALSE(bus.isConnected());
        EXPECT_TRUE(line.away());
        ASSERT_TRUE(line.reopen());
        EXPECT_TRUE(bus.isConnected());
        EXPECT_FALSE(line.away());
        try {
            line.run([&] {
                if (c.code != Errc::none) {
                    throw Error(c.code, "detail");
                }
            });
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), c.code);
            line.lose(error);
        }
        EXPECT_EQ(err.count(backLine), c.back ? 1u : 0u);
        EXPECT_EQ(line.lost(), !c.back);
        // Whatever came before, the first answer brings it back, and it is said once.
        if (line.reopen()) {
            line.run([] {});
            line.run([] {});
        }
        EXPECT_EQ(err.count(backLine), 1u);
        EXPECT_EQ(err.count(lostLine), 1u);
        EXPECT_EQ(err.lines().size(), 2u) << err.text();
    }
}

}  // namespace
}  // namespace zentravo::cli
