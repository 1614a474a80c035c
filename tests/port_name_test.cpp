// Port names: which transport each picks, and the strict reading of tcp:// and mbtcp:// names.
// Nothing here opens a socket, so it runs the same on every platform.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "net/endpoint.h"
#include "zentravo/bus.h"
#include "zentravo/transports.h"

namespace {

using zentravo::Errc;
using zentravo::Framing;
using zentravo::net::parsePortName;
using zentravo::net::Scheme;

// One row of the tables below. For a bad name the test compares just the scheme, the port and the
// error text, so host and literal in those rows are fillers that nothing reads.
struct NameCase {
    const char* name;
    Scheme scheme;
    const char* host;  // as the resolver gets it
    bool literal;
    std::uint16_t port;
    const char* error;  // a part of the message; "" when the name is good
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase. A failing row then prints its name instead of raw bytes, and the quotes make a leading
// space or an empty name visible.
void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << '"' << c.name << '"';
}

class PortNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PortNames, Parse)
{
    const NameCase& c = GetParam();
    const zentravo::net::PortName parsed = parsePortName(c.name);
    EXPECT_EQ(parsed.scheme, c.scheme);
    // An empty error text marks the row as a good name. It needs a branch of its own, because
    // find("") matches at position 0 in any string and the check for a bad name would pass
    // whatever the parser said.
    if (std::string(c.error).empty()) {
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.literal, c.literal);
        EXPECT_EQ(parsed.port, c.port);
    } else {
        // A row holds only the telling part of the message. The whole message is printed when that
        // part is absent.
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        EXPECT_EQ(parsed.port, 0);
    }
}

// Short names keep the scheme column of the tables narrow.
constexpr Scheme serial = Scheme::serial;
constexpr Scheme tcp = Scheme::tcp;
constexpr Scheme mbtcp = Scheme::mbtcp;
constexpr Scheme unknown = Scheme::unknown;

// A name leaves the serial kind only when it starts with a scheme followed by "://". One slash, no
// slashes, a leading space or a path in front of the scheme all keep it serial, and the empty name
// is serial as well, without an error at this stage.
INSTANTIATE_TEST_SUITE_P(
    SerialNamesStaySerial, PortNames,
    ::testing::Values(NameCase{"COM3", serial, "", false, 0, ""},
                      NameCase{"/dev/ttyUSB0", serial, "", false, 0, ""},
                      NameCase{"ttyUSB0", serial, "", false, 0, ""},
                      NameCase{"\\\\.\\COM12", serial, "", false, 0, ""},
                      NameCase{"", serial, "", false, 0, ""},
                      NameCase{"tcp:/host:502", serial, "", false, 0, ""},
                      NameCase{"tcp:host:502", serial, "", false, 0, ""},
                      NameCase{" tcp://host:502", serial, "", false, 0, ""},
                      NameCase{"/dev/tcp://host:502", serial, "", false, 0, ""}));

// The scheme is matched without regard to case, while the host keeps its case ("Gateway-1"). Ports
// cover both ends of the range, 1 and 65535, and "00502" reads as decimal 502. Brackets are
// stripped from the host and set literal, and a zone such as "%eth0" stays in it. A plain IPv4
// address has literal false, so the flag stands for the bracketed form.
INSTANTIATE_TEST_SUITE_P(
    GoodNames, PortNames,
    ::testing::Values(NameCase{"tcp://127.0.0.1:1502", tcp, "127.0.0.1", false, 1502, ""},
                      NameCase{"mbtcp://plc.example:502", mbtcp, "plc.example", false, 502, ""},
                      NameCase{"TCP://Gateway-1:4001", tcp, "Gateway-1", false, 4001, ""},
                      NameCase{"MbTcp://gw_2:1", mbtcp, "gw_2", false, 1, ""},
                      NameCase{"tcp://localhost:65535", tcp, "localhost", false, 65535, ""},
                      NameCase{"tcp://host:00502", tcp, "host", false, 502, ""},
                      NameCase{"tcp://[::1]:1502", tcp, "::1", true, 1502, ""},
                      NameCase{"mbtcp://[fe80::1%eth0]:502", mbtcp, "fe80::1%eth0", true, 502, ""},
                      NameCase{"tcp://[::ffff:192.168.0.10]:502", tcp, "::ffff:192.168.0.10", true, 502, ""}));

// "Serial+2.x-y" shows that digits, '+', '.' and '-' may appear in a scheme, so such a name is an
// unknown scheme and not a serial port. The port takes digits alone: a sign, a trailing slash or a
// trailing space is refused. 65536 is one past the limit, and the long row of nines exceeds 64
// bits, so it must be reported as out of range rather than wrap round to a valid port.
INSTANTIATE_TEST_SUITE_P(
    BadNames, PortNames,
    ::testing::Values(NameCase{"udp://host:502", unknown, "", false, 0,
                               "unknown scheme 'udp://'; known: tcp://HOST:PORT, mbtcp://HOST:PORT, or a serial "
                               "port's name"},
                      NameCase{"Serial+2.x-y://COM3", unknown, "", false, 0, "unknown scheme 'Serial+2.x-y://'"},
                      NameCase{"tcp://", tcp, "", false, 0, "no host"},
                      NameCase{"tcp://:502", tcp, "", false, 0, "no host"},
                      NameCase{"mbtcp://host", mbtcp, "", false, 0, "no port"},
                      NameCase{"tcp://host:", tcp, "", false, 0, "no port"},
                      NameCase{"tcp://host:abc", tcp, "", false, 0, "port is not a number: 'abc'"},
                      NameCase{"tcp://host:-1", tcp, "", false, 0, "port is not a number"},
                      NameCase{"tcp://host:+502", tcp, "", false, 0, "port is not a number"},
                      NameCase{"tcp://host:502/", tcp, "", false, 0, "port is not a number"},
                      NameCase{"tcp://host:502 ", tcp, "", false, 0, "port is not a number"},
                      NameCase{"tcp://host:0", tcp, "", false, 0, "port out of range (1-65535): 0"},
                      NameCase{"tcp://host:65536", tcp, "", false, 0, "port out of range (1-65535): 65536"},
                      NameCase{"tcp://host:99999999999999999999999", tcp, "", false, 0, "port out of range"},
                      NameCase{"tcp://::1:502", tcp, "", false, 0, "an IPv6 address goes in brackets"},
                      NameCase{"tcp://host:502:503", tcp, "", false, 0, "more than one ':'"},
                      NameCase{"tcp://[::1]", tcp, "", false, 0, "no port"},
                      NameCase{"tcp://[::1:502", tcp, "", false, 0, "no ']'"},
                      NameCase{"tcp://[]:502", tcp, "", false, 0, "nothing between '[' and ']'"},
                      NameCase{"tcp://[127.0.0.1]:502", tcp, "", false, 0, "not an IPv6 address"},
                      NameCase{"tcp://[::1]x:502", tcp, "", false, 0, "'x' after ']'"},
                      NameCase{"tcp://[::1]502", tcp, "", false, 0, "'5' after ']'"},
                      NameCase{"tcp://[::g]:502", tcp, "", false, 0, "'g' in the IPv6 address"},
                      NameCase{"tcp://[fe80::1%]:502", tcp, "", false, 0, "no zone"},
                      NameCase{"tcp://host]:502", tcp, "", false, 0, "a bracket outside"},
                      NameCase{"tcp://ho[st:502", tcp, "", false, 0, "a bracket outside"},
                      NameCase{"tcp://ho st:502", tcp, "", false, 0, "byte 0x20 in the host name"},
                      NameCase{"tcp://user@host:502", tcp, "", false, 0, "'@' in the host name"}));

// Here the whole message is compared, not a part. The hint spells the scheme in lower case even
// when the name has "MBTCP", and it offers both the host form and the bracketed form.
TEST(PortNameMessage, SaysWhatIsExpectedInTheNamesOwnScheme)
{
    EXPECT_EQ(parsePortName("tcp://host").error, "no port; expected tcp://HOST:PORT or tcp://[IPV6]:PORT");
    EXPECT_EQ(parsePortName("MBTCP://:502").error, "no host; expected mbtcp://HOST:PORT or mbtcp://[IPV6]:PORT");
}

// Only Modbus TCP's framer pairs a reply with its request (by transaction id).
TEST(MakeTransport, SchemeSetsTheFramingAndTheNameIsKept)
{
    // Default line settings do for every call here, since no port is opened.
    const zentravo::LineSettings line;
    EXPECT_FALSE(zentravo::makeTransport("tcp://gw:4001", line, 1.0).framer->pairsReplies());
    EXPECT_TRUE(zentravo::makeTransport("mbtcp://gw:502", line, 1.0).framer->pairsReplies());
    // The transport reports the name as it was given, capitals included, although the scheme is
    // matched without regard to case.
    EXPECT_EQ(zentravo::makeTransport("TCP://gw:4001", line, 1.0).transport->name(), "TCP://gw:4001");
    const zentravo::Link serialPort = zentravo::makeTransport("COM3", line, 1.0);
    EXPECT_EQ(serialPort.transport->name(), "COM3");
    EXPECT_FALSE(serialPort.framer->pairsReplies());
    // Making a transport doesn't open it, so COM3 need not exist on the machine that runs the
    // test.
    EXPECT_FALSE(serialPort.transport->isOpen());
}

TEST(MakeTransport, TcpNameFromHostAndPort)
{
    EXPECT_EQ(zentravo::makeTcpTransport("10.0.0.5", 4001, Framing::rtu, 1.0).transport->name(),
              "tcp://10.0.0.5:4001");
    const zentravo::Link v6 = zentravo::makeTcpTransport("::1", 1502, Framing::mbap, 1.0);
    EXPECT_EQ(v6.transport->name(), "mbtcp://[::1]:1502");
    EXPECT_TRUE(v6.framer->pairsReplies());
}

// A malformed name fails at open, before any socket, with the reason as the open's detail.
TEST(MakeTransport, MalformedNameFailsToOpenAndSaysWhy)
{
    // The transport member of a temporary Link is an rvalue, so each unique_ptr moves into its row
    // without std::move.
    struct Case {
        std::unique_ptr<zentravo::Transport> transport;
        const char* detail;
    };
    // Both factories are covered: the first two rows pass a whole name, the other three pass host
    // and port apart. The second way must refuse an empty host, port 0 and a stray '/' just as the
    // first does.
    Case cases[] = {
        {zentravo::makeTransport("tcp://gw", {}, 1.0).transport, "no port"},
        {zentravo::makeTransport("mbtcp://gw:http", {}, 1.0).transport, "port is not a number: 'http'"},
        {zentravo::makeTcpTransport("", 502, Framing::rtu, 1.0).transport, "no host"},
        {zentravo::makeTcpTransport("gw", 0, Framing::rtu, 1.0).transport, "port out of range"},
        {zentravo::makeTcpTransport("gw/x", 502, Framing::rtu, 1.0).transport, "'/' in the host name"},
    };
    // By reference, because a row owns its transport and can't be copied.
    for (Case& c : cases) {
        const zentravo::OpenResult opened = c.transport->open();
        EXPECT_EQ(opened.step, Errc::openFailed) << c.transport->name();
        EXPECT_FALSE(c.transport->isOpen());
        // Zero means that no system error is reported; the reason comes from the name and is found
        // in detail.
        EXPECT_EQ(opened.osError, 0u);
        EXPECT_NE(opened.detail.find(c.detail), std::string::npos) << opened.detail;
    }
}

TEST(PortNameKind, NetworkNamesAreTcpAndMbtcpOnly)
{
    const struct {
        const char* name;
        bool network;
    } cases[] = {
        {"tcp://127.0.0.1:1502", true}, {"mbtcp://host:502", true}, {"TCP://[::1]:1502", true},
        {"tcp://gw", true},             {"COM3", false},            {"/dev/ttyUSB0", false},
        {"udp://host:502", false},      {"tcp:/host:502", false},   {"/dev/tcp://x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zentravo::isNetworkPortName(c.name), c.network) << c.name;
    }
}

// Every way to make a bus opens any port name the same way, and a name it cannot open says why.
TEST(BusOpen, EveryFactoryOpensAnyNameAndSaysWhatItCannotOpen)
{
    // The text is built from the name as given, the system error in the first brackets (0 here)
    // and the parser's reason in the second. The words "serial port" stay the same for network
    // names.
    const std::string noPort =
        "Error opening serial port: mbtcp://gw (Error: 0) (no port; expected mbtcp://HOST:PORT or mbtcp://[IPV6]:PORT)";
    // An unknown scheme lists the known ones, where a malformed name of a known scheme shows the
    // expected form.
    const std::string unknownScheme = "Error opening serial port: udp://gw:502 (Error: 0) (unknown scheme 'udp://'; "
                                      "known: tcp://HOST:PORT, mbtcp://HOST:PORT, or a serial port's name)";
    // The rows go through serial() with a baud rate, serial() with full line settings, and open().
    // Sharing one expected text between them shows that the way a bus is made doesn't change the
    // message.
    const struct {
        std::shared_ptr<zentravo::Bus> bus;
        std::string message;
    } cases[] = {
        {zentravo::Bus::serial("mbtcp://gw", 115200, 1.0), noPort},
        {zentravo::Bus::serial("mbtcp://gw", zentravo::LineSettings{}, 1.0), noPort},
        {zentravo::Bus::open("mbtcp://gw", {}, 1.0), noPort},
        {zentravo::Bus::serial("udp://gw:502", 115200, 1.0), unknownScheme},
        {zentravo::Bus::open("udp://gw:502", {}, 1.0), unknownScheme},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.bus->connect());
        // connect() returns only a bool, so the code, the system error and the text are read from
        // the bus afterwards.
        const zentravo::ConnectFailure failure = c.bus->lastConnectFailure();
        EXPECT_EQ(failure.code, Errc::openFailed);
        EXPECT_EQ(failure.osError, 0u);
        EXPECT_EQ(failure.message, c.message);
    }
}

TEST(BusOpen, MalformedNameIsAConnectFailureWithItsReason)
{
    const auto bus = zentravo::Bus::open("tcp://gw", {}, 1.0);
    EXPECT_FALSE(bus->connect());
    const zentravo::ConnectFailure failure = bus->lastConnectFailure();
    EXPECT_EQ(failure.code, Errc::openFailed);
    EXPECT_EQ(failure.message,
              "Error opening serial port: tcp://gw (Error: 0) (no port; expected tcp://HOST:PORT or tcp://[IPV6]:PORT)");
}

}  // namespace
