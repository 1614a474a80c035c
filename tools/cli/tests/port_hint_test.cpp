// The hint after a failed connect on POSIX: which errno gets which advice, and the group a
// device belongs to named for a refused permission.

#include "port_hint.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zentravo::cli {
namespace {

ConnectFailure openFailure(unsigned long osError)
{
    ConnectFailure failure;
    failure.code = Errc::openFailed;
    failure.osError = osError;
    return failure;
}

bool startsWith(const std::string& text, const std::string& head)
{
    return text.compare(0, head.size(), head) == 0;
}

TEST(PortHint, EachErrorItsAdvice)
{
    struct Case {
        unsigned long osError;
        const char* start;
    };
    const Case cases[] = {
        {EBUSY, "/dev/ttyUSB9 is in use by another program"},
        {EAGAIN, "/dev/ttyUSB9 is in use by another program"},
        {ENOENT, "no such port /dev/ttyUSB9; "},
        {ENODEV, "no such port /dev/ttyUSB9; "},
        {EIO, "/dev/ttyUSB9 failed as it opened"},
    };
    for (const Case& c : cases) {
        const std::string hint = connectHint("/dev/ttyUSB9", openFailure(c.osError));
        EXPECT_TRUE(startsWith(hint, c.start)) << c.osError << ": " << hint;
    }
    // Nothing to add for an error it does not know, nor for a failure after the open.
    EXPECT_EQ(connectHint("/dev/ttyUSB9", openFailure(ENOMEM)), "");
    ConnectFailure setState;
    setState.code = Errc::setStateFailed;
    EXPECT_EQ(connectHint("/dev/ttyUSB9", setState), "");
}

TEST(PortHint, TheNameAndTheDeviceItStandsFor)
{
    const std::string hint = connectHint("COM3", openFailure(ENOENT));
    EXPECT_TRUE(startsWith(hint, "no such port COM3 (/dev/ttyS2); ")) << hint;
    ConnectFailure notSerial;
    notSerial.code = Errc::getStateFailed;
    EXPECT_TRUE(startsWith(connectHint("/dev/null", notSerial),
                           "/dev/null is not a serial device (it has no line settings): name a serial port; "));
}

// The group that owns the device, as `ls -l` shows it, is the one to join.
TEST(PortHint, APermissionRefusedNamesTheDevicesGroup)
{
    char path[] = "/tmp/zentravo-hint-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A group other than root's: the user's own, or the first other the system lists.
    gid_t gid = ::getgid();
    if (gid == 0) {
        ::setgrent();
        for (const group* entry = ::getgrent(); entry != nullptr; entry = ::getgrent()) {
            if (entry->gr_gid != 0) {
                gid = entry->gr_gid;
                break;
            }
        }
        ::endgrent();
    }
    const group* owner = gid == 0 ? nullptr : ::getgrgid(gid);
    if (owner == nullptr || ::chown(path, static_cast<uid_t>(-1), gid) != 0) {
        ::unlink(path);
        GTEST_SKIP() << "no group other than root's to give the file";
    }
    const std::string name = owner->gr_name;
    const std::string hint = connectHint(path, openFailure(EACCES));
    EXPECT_EQ(hint, "no permission to open " + std::string(path) + ": it belongs to the group " + name +
                        "; join it (sudo usermod -aG " + name + " $USER) and log in again");
    ::unlink(path);
    EXPECT_EQ(connectHint(path, openFailure(EACCES)),
              "no permission to open " + std::string(path) + ": ask for read and write access to it");
}

}  // namespace
}  // namespace zentravo::cli
