// The line settings on a real COM port, through the bus: what the port reads back after a
// connect, and the failures it must name. Run under Wine by tests/wine_com_port.py, which
// links a COM port to a pseudo-terminal, names it in ZENTRAVO_TEST_COM_PORT and reads the
// terminal's settings from the other end; Wine maps the DCB onto the terminal's termios.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Zentravo_p_rtu_Servo.h"
#include "zentravo/bus.h"

namespace {

using zentravo::Bus;
using zentravo::Errc;
using zentravo::LineSettings;
using zentravo::Parity;
using zentravo::StopBits;

constexpr double kTimeout = 0.2;

std::string comPort()
{
    const char* name = std::getenv("ZENTRAVO_TEST_COM_PORT");
    return name != nullptr ? name : "";
}

LineSettings line(int baudRate, Parity parity, StopBits stopBits)
{
    LineSettings settings;
    settings.baudRate = baudRate;
    settings.parity = parity;
    settings.stopBits = stopBits;
    return settings;
}

// The port's settings as GetCommState reads them on a handle of the test's own, the library's
// closed.
DCB readBack(const std::string& port)
{
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    const HANDLE handle = CreateFileA(port.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "CreateFileA " << port << ": " << GetLastError();
    if (handle != INVALID_HANDLE_VALUE) {
        EXPECT_NE(GetCommState(handle, &dcb), FALSE) << GetLastError();
        CloseHandle(handle);
    }
    return dcb;
}

class ComPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = comPort();
        ASSERT_FALSE(port_.empty()) << "ZENTRAVO_TEST_COM_PORT names no port: run through tests/wine_com_port.py";
    }
    std::string port_;
};

// tests/wine_com_port.py runs this one alone, then checks CSTOPB from the terminal's other end.
TEST_F(ComPort, TwoStopBitsAreWhatThePortReadsBack)
{
    const auto bus = Bus::serial(port_, line(19200, Parity::none, StopBits::two), kTimeout);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    bus->disconnect();
    const DCB dcb = readBack(port_);
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.BaudRate, 19200u);
}

TEST_F(ComPort, TheClientConstructorPutsOneStopBitBack)
{
    const auto bus = Bus::serial(port_, line(19200, Parity::none, StopBits::two), kTimeout);
    ASSERT_TRUE(bus->connect()) << bus->lastConnectFailure().message;
    bus->disconnect();
    ASSERT_EQ(readBack(port_).StopBits, TWOSTOPBITS);

    Zentravo_p_rtu_Servo client(port_, 1, 115200, kTimeout);
    ASSERT_TRUE(client.connect());
    client.disconnect();
    const DCB dcb = readBack(port_);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.BaudRate, 115200u);
}

// Wine on a pseudo-terminal: when the speed changes too, SetCommState takes a parity the
// terminal cannot carry without an error, and GetCommState then reads back no parity for even;
// for odd the terminal keeps PARODD without PARENB, which Wine reads back as no DCB parity at
// all (8 on the handle that set it, 0 on a new one, as seen with Wine 8.0). When nothing but the
// parity would change, SetCommState fails with ERROR_INVALID_PARAMETER. Either way connect must
// fail and say what happened.
class ComPortParity : public ComPort, public ::testing::WithParamInterface<Parity> {};

TEST_P(ComPortParity, FailsAtSetStateNamingWhatThePortReadsBack)
{
    const std::string parity = GetParam() == Parity::even ? "even" : "odd";
    const auto plain = Bus::serial(port_, line(9600, Parity::none, StopBits::one), kTimeout);
    ASSERT_TRUE(plain->connect()) << plain->lastConnectFailure().message;
    plain->disconnect();

    const auto bus = Bus::serial(port_, line(115200, GetParam(), StopBits::one), kTimeout);
    EXPECT_FALSE(bus->connect());
    EXPECT_FALSE(bus->isConnected());
    zentravo::ConnectFailure failure = bus->lastConnectFailure();
    EXPECT_EQ(failure.code, Errc::setStateFailed);
    const std::string refusal =
        "Error setting serial state (the driver did not keep parity " + parity + ": it reads back ";
    EXPECT_EQ(failure.message.substr(0, refusal.size()), refusal) << failure.message;
    if (GetParam() == Parity::even) {
        EXPECT_EQ(failure.message, refusal + "none)");
    } else {
        EXPECT_EQ(failure.message.find("odd)", refusal.size()), std::string::npos) << failure.message;
    }
    const DCB seen = readBack(port_);  // the port was let go
    EXPECT_EQ(seen.BaudRate, 115200u);
    EXPECT_NE(seen.Parity, GetParam() == Parity::even ? EVENPARITY : ODDPARITY);

    // The same again: now only the parity would change.
    EXPECT_FALSE(bus->connect());
    failure = bus->lastConnectFailure();
    EXPECT_EQ(failure.code, Errc::setStateFailed);
    EXPECT_EQ(failure.message, "Error setting serial state (the driver refused 115200 bit/s with parity " + parity +
                                   " and one stop bit, Error: " + std::to_string(ERROR_INVALID_PARAMETER) + ")");
}

INSTANTIATE_TEST_SUITE_P(Parities, ComPortParity, ::testing::Values(Parity::even, Parity::odd),
                         [](const ::testing::TestParamInfo<Parity>& param) {
                             return std::string(param.param == Parity::even ? "Even" : "Odd");
                         });

TEST_F(ComPort, Rs485IsRefusedBeforeTheLineIsTouched)
{
    const auto before = Bus::serial(port_, line(19200, Parity::none, StopBits::one), kTimeout);
    ASSERT_TRUE(before->connect()) << before->lastConnectFailure().message;
    before->disconnect();

    LineSettings settings = line(57600, Parity::none, StopBits::two);
    settings.rs485.enabled = true;
    const auto bus = Bus::serial(port_, settings, kTimeout);
    EXPECT_FALSE(bus->connect());
    const zentravo::ConnectFailure failure = bus->lastConnectFailure();
    EXPECT_EQ(failure.code, Errc::setStateFailed);
    EXPECT_EQ(failure.message, "Error setting serial state (RS-485 mode: on Windows it is a setting of the port's "
                               "driver, not of the program)");
    const DCB dcb = readBack(port_);
    EXPECT_EQ(dcb.BaudRate, 19200u);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
}

}  // namespace
