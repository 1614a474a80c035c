// POSIX: errno from open, flock and TIOCEXCL, and the device files' groups.

#include <glob.h>
#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "port_hint.h"
#include "zentravo/serial_transport.h"

namespace zentravo::cli {

namespace {

// The matches of a glob(3) pattern; freed with it.
class Matches {
public:
    // The members are initialized before this body runs, so result_ is zeroed and the destructor's
    // globfree has nothing stale to free when glob matched nothing.
    explicit Matches(const char* pattern) { found_ = ::glob(pattern, 0, nullptr, &result_) == 0; }
    ~Matches() { ::globfree(&result_); }
    Matches(const Matches&) = delete;
    Matches& operator=(const Matches&) = delete;

    // Copies the names into strings, so they outlive the glob buffers; adds nothing when the
    // pattern had no match.
    void addTo(std::vector<std::string>& names) const
    {
        for (std::size_t i = 0; found_ && i < result_.gl_pathc; ++i) {
            names.emplace_back(result_.gl_pathv[i]);
        }
    }

private:
    glob_t result_{};
    bool found_ = false;
};

// The serial ports this machine has, as people name them: USB adapters by their id first.
std::string existingPorts()
{
    // The order here is the order of the list. Nothing removes duplicates: an adapter with an id
    // link shows up under that and under its ttyUSB or ttyACM name.
    static const char* const patterns[] = {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyAMA*",
                                           "/dev/cu.*"};
    std::vector<std::string> names;
    for (const char* pattern : patterns) {
        Matches(pattern).addTo(names);
    }
    if (names.empty()) {
        return "no serial port is here (nothing at /dev/serial/by-id, /dev/ttyUSB*, /dev/ttyACM*): is the "
               "adapter plugged in?";
    }
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return "the serial ports here: " + list;
}

// Names the group to join when the file can be examined, its group is not 0 and the group has an
// entry; in the other cases the advice stays general. A port of group dialout gives "sudo usermod
// -aG dialout $USER".
std::string permissionHint(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_gid != 0) {
        if (const group* owner = ::getgrgid(info.st_gid)) {
            const std::string name = owner->gr_name;
            return "no permission to open " + path + ": it belongs to the group " + name + "; join it (sudo usermod -aG " +
                   name + " $USER) and log in again";
        }
    }
    return "no permission to open " + path + ": ask for read and write access to it";
}

}  // namespace

// The failure's code is looked at before its OS error: a device without line settings gets its
// hint whatever the number, and the number is read only when the open itself failed.
std::string connectHint(const std::string& portName, const ConnectFailure& failure)
{
    const std::string path = serialDevicePath(portName);
    if (failure.code == Errc::getStateFailed) {
        return path + " is not a serial device (it has no line settings): name a serial port; " + existingPorts();
    }
    if (failure.code != Errc::openFailed) {
        return "";
    }
    switch (failure.osError) {
    // A port another process holds with TIOCEXCL fails to open with EBUSY; a flock held elsewhere
    // gives EWOULDBLOCK, which on Linux is the same number as EAGAIN.
    case EBUSY:
    case EAGAIN:
        return path + " is in use by another program (another zentravo, a terminal program, ModemManager); end "
                      "it and try again";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        // Shows the device path as well when it differs from the name the user gave.
        return "no such port " + (path == portName ? path : portName + " (" + path + ")") + "; " + existingPorts();
    case EACCES:
    case EPERM:
        return permissionHint(path);
    case EIO:
        return path + " failed as it opened (an adapter being unplugged, a pseudo-terminal whose other end has "
                      "closed); plug it in again, or restart what serves it";
    default:
        return "";
    }
}

}  // namespace zentravo::cli
