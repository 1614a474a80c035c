#include "recovery.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zentravo/error.h"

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
        {Errc::notConnected, Failure::other},
        {Errc::other, Failure::other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(Error(c.code, "detail")), c.failure) << name(c.code);
    }
    // The exception reply to a read keeps a mismatch's text; its code tells it apart.
    EXPECT_EQ(classify(Error(Errc::modbusException, "Response data length mismatch", 2)), Failure::other);
    EXPECT_EQ(classify(std::runtime_error("Zentravo_p_rtu_Servo Error: Read failed")), Failure::other);
}

}  // namespace
}  // namespace zentravo::cli
