// pty_state PATH: what a client leaves of a line, for the shell tests. Prints one line:
// "exclusive" or "shared" (the line's exclusive-use flag, TIOCGEXCL; an open the flag refuses,
// as for a user other than root, says "exclusive" too), then the line's settings in hex.
// Exit status 1 when the line cannot be opened or read for another reason.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pty_state PATH\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY) {
        std::printf("exclusive (the open was refused)\n");
        return 0;
    }
    if (fd < 0) {
        std::fprintf(stderr, "pty_state: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    int exclusive = 0;
    termios tio{};
    if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0 || ::tcgetattr(fd, &tio) != 0) {
        std::fprintf(stderr, "pty_state: cannot read %s: %s\n", argv[1], std::strerror(errno));
        ::close(fd);
        return 1;
    }
    ::close(fd);
    std::printf("%s iflag %x oflag %x cflag %x lflag %x ispeed %x ospeed %x cc", exclusive != 0 ? "exclusive" : "shared",
                static_cast<unsigned>(tio.c_iflag), static_cast<unsigned>(tio.c_oflag),
                static_cast<unsigned>(tio.c_cflag), static_cast<unsigned>(tio.c_lflag),
                static_cast<unsigned>(::cfgetispeed(&tio)), static_cast<unsigned>(::cfgetospeed(&tio)));
    for (const cc_t c : tio.c_cc) {
        std::printf(" %x", static_cast<unsigned>(c));
    }
    std::printf("\n");
    return 0;
}
