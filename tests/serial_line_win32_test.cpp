// The line settings on Windows: the DCB built from them, field by field against the record as
// read, and what a read-back refuses.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "serial/win32_line_record.h"

namespace {

using zentravo::LineSettings;
using zentravo::Parity;
using zentravo::StopBits;
using zentravo::serial::frameRefusal;
using zentravo::serial::makeLineRecord;

// Data bits are not an argument: makeLineRecord is expected to set 8 whatever the case asks for.
LineSettings line(int baudRate, Parity parity, StopBits stopBits)
{
    LineSettings settings;
    settings.baudRate = baudRate;
    settings.parity = parity;
    settings.stopBits = stopBits;
    return settings;
}

// A record as a driver may hand it over: 7 data bits, mark parity, 1.5 stop bits, RTS/CTS and
// DTR handshake, XON/XOFF with its characters, an error character.
DCB usedRecord(bool parityChecked)
{
    // The braces zero the members not set below, reserved ones included, so the memcmp checks
    // compare known values.
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    dcb.fBinary = TRUE;
    dcb.fParity = parityChecked ? TRUE : FALSE;
    dcb.fOutxCtsFlow = TRUE;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutX = TRUE;
    dcb.fInX = TRUE;
    dcb.fErrorChar = TRUE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    // Seven bits, mark parity and 1.5 stop bits, like the 9600 above, differ from what every
    // makeLineRecord case expects, so a field left unwritten shows up.
    dcb.ByteSize = 7;
    dcb.Parity = MARKPARITY;
    dcb.StopBits = ONE5STOPBITS;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    return dcb;
}

// One frame to ask for and the DCB values it must give. With parity none, parityChecked repeats
// foundParityChecked; with even or odd it is true whatever was found.
struct RecordCase {
    const char* name;
    Parity parity;
    StopBits stopBits;
    bool foundParityChecked;
    BYTE dcbParity;
    BYTE dcbStopBits;
    bool parityChecked;  // fParity as it must be
};

class DcbRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DcbRecord, ChangesTheFrameFieldsAndNothingElse)
{
    const RecordCase& c = GetParam();
    const DCB found = usedRecord(c.foundParityChecked);
    DCB record = found;
    ASSERT_TRUE(makeLineRecord(line(19200, c.parity, c.stopBits), record));

    // Starts from the same record as the call did, so that only the five fields set here may
    // differ from it. For E1 they go from 9600, 7, mark, 1.5 and FALSE to 19200, 8, even, one and
    // TRUE.
    DCB expected = found;
    expected.BaudRate = 19200;
    expected.ByteSize = 8;
    expected.Parity = c.dcbParity;
    expected.StopBits = c.dcbStopBits;
    expected.fParity = c.parityChecked ? TRUE : FALSE;
    // The single checks name the field that is wrong; the memcmp at the end can only say that some
    // byte differs.
    EXPECT_EQ(record.BaudRate, 19200u);
    EXPECT_EQ(record.ByteSize, 8);
    EXPECT_EQ(record.Parity, c.dcbParity);
    EXPECT_EQ(record.StopBits, c.dcbStopBits);
    EXPECT_EQ(record.fParity != FALSE, c.parityChecked);
    // Byte for byte: handshakes, XON/XOFF, the special characters and, for 8N1, fParity stay as read.
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof(DCB)), 0);
}

// The two N1 rows differ only in the fParity they start with, which must survive either way. The
// lambda turns name into the test's suffix, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, DcbRecord,
    ::testing::Values(RecordCase{"N1KeepsParityCheckOff", Parity::none, StopBits::one, false, NOPARITY, ONESTOPBIT, false},
                      RecordCase{"N1KeepsParityCheckOn", Parity::none, StopBits::one, true, NOPARITY, ONESTOPBIT, true},
                      RecordCase{"N2", Parity::none, StopBits::two, true, NOPARITY, TWOSTOPBITS, true},
                      RecordCase{"E1", Parity::even, StopBits::one, false, EVENPARITY, ONESTOPBIT, true},
                      RecordCase{"E2", Parity::even, StopBits::two, false, EVENPARITY, TWOSTOPBITS, true},
                      RecordCase{"O1", Parity::odd, StopBits::one, false, ODDPARITY, ONESTOPBIT, true},
                      RecordCase{"O2", Parity::odd, StopBits::two, true, ODDPARITY, TWOSTOPBITS, true}),
    [](const ::testing::TestParamInfo<RecordCase>& param) { return std::string(param.param.name); });

TEST(DcbRecordSpeed, NoSpeedLeavesTheRecordAsItWas)
{
    const DCB found = usedRecord(false);
    for (int baudRate : {0, -9600}) {
        DCB record = found;
        // Even parity and two stop bits differ from the record found, so a frame written before
        // the speed is checked would fail the memcmp. A negative speed needs its own case: as a
        // DWORD, -9600 would become 4294957696.
        EXPECT_FALSE(makeLineRecord(line(baudRate, Parity::even, StopBits::two), record));
        EXPECT_EQ(std::memcmp(&record, &found, sizeof(DCB)), 0) << baudRate;
    }
}

// The frame asked for, then the three fields as read back, then the exact text frameRefusal must
// return for them.
struct RefusalCase {
    const char* name;
    Parity parity;
    StopBits stopBits;
    BYTE byteSize;  // as GetCommState reads them back
    BYTE dcbParity;
    BYTE dcbStopBits;
    const char* detail;
};

class DcbReadBack : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DcbReadBack, SaysWhatThePortDidNotKeep)
{
    const RefusalCase& c = GetParam();
    // Only the three frame fields are replaced. BaudRate stays 9600 though 115200 is asked for,
    // and fParity stays FALSE even with even or odd parity; no expected text mentions either.
    DCB applied = usedRecord(false);
    applied.ByteSize = c.byteSize;
    applied.Parity = c.dcbParity;
    applied.StopBits = c.dcbStopBits;
    // The whole text is compared, so a change of wording in frameRefusal has to be made in the
    // rows too.
    EXPECT_EQ(frameRefusal(line(115200, c.parity, c.stopBits), applied), c.detail);
}

// Each row with a refusal differs from its request in one field: OneToTwo keeps 8 bits and even
// parity and changes only the stop bits. Which field is reported first when several differ is not
// pinned down here.
INSTANTIATE_TEST_SUITE_P(
    Frames, DcbReadBack,
    ::testing::Values(
        RefusalCase{"Kept8N1", Parity::none, StopBits::one, 8, NOPARITY, ONESTOPBIT, ""},
        RefusalCase{"Kept8E2", Parity::even, StopBits::two, 8, EVENPARITY, TWOSTOPBITS, ""},
        RefusalCase{"Kept8O1", Parity::odd, StopBits::one, 8, ODDPARITY, ONESTOPBIT, ""},
        // Wine on a pseudo-terminal: SetCommState succeeds, GetCommState reads no parity.
        RefusalCase{"EvenDropped", Parity::even, StopBits::one, 8, NOPARITY, ONESTOPBIT,
                    "the driver did not keep parity even: it reads back none"},
        RefusalCase{"OddToSpace", Parity::odd, StopBits::one, 8, SPACEPARITY, ONESTOPBIT,
                    "the driver did not keep parity odd: it reads back space"},
        RefusalCase{"NoneToMark", Parity::none, StopBits::one, 8, MARKPARITY, ONESTOPBIT,
                    "the driver did not keep parity none: it reads back mark"},
        RefusalCase{"TwoToOneAndAHalf", Parity::none, StopBits::two, 8, NOPARITY, ONE5STOPBITS,
                    "the driver did not keep two stop bits: it reads back 1.5 stop bits"},
        RefusalCase{"OneToTwo", Parity::even, StopBits::one, 8, EVENPARITY, TWOSTOPBITS,
                    "the driver did not keep one stop bit: it reads back two stop bits"},
        RefusalCase{"SevenDataBits", Parity::none, StopBits::one, 7, NOPARITY, ONESTOPBIT,
                    "the driver did not keep 8 data bits: it reads back 7"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

}  // namespace
