#include "recovery.h"

#include <gtest/gtest.h>

namespace zentravo::cli {
namespace {

TEST(CliRecovery, FailuresAreSortedByTheClientsMessage)
{
    struct Case {
        const char* message;
        Failure failure;
    };
    const Case cases[] = {
        {"Zentravo_p_rtu_Servo Error: Read failed", Failure::lostLine},
        {"Zentravo_p_rtu_Servo Error: Write failed", Failure::lostLine},
        {"Zentravo_p_rtu_Servo Error: Read timeout (no data)", Failure::reply},
        {"Zentravo_p_rtu_Servo Error: CRC Error", Failure::reply},
        {"Zentravo_p_rtu_Servo Error: Response data length mismatch", Failure::reply},
        {"Zentravo_p_rtu_Servo Error: Response function code mismatch", Failure::reply},
        {"Zentravo_p_rtu_Servo Error: Response echo mismatch", Failure::reply},
        {"Zentravo_p_rtu_Servo Error: Write incomplete", Failure::reply},
        {"Zentravo_p_rtu_Servo Error: Modbus exception (code 2)", Failure::other},
        {"Zentravo_p_rtu_Servo Error: Not connected", Failure::other},
        {"Zentravo_p_rtu_Servo Error: speed 101 out of range (0-100)", Failure::other},
        // Only the client's own failures count, and only at the start of their detail.
        {"Read failed", Failure::other},
        {"std::bad_alloc", Failure::other},
        {"Zentravo_p_rtu_Servo Error: CRC Error after Read failed", Failure::reply},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(c.message), c.failure) << c.message;
    }
}

}  // namespace
}  // namespace zentravo::cli
