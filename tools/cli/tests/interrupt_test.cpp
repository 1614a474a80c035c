// The POSIX interrupt guard: each signal it takes becomes its exit status, and a write to a
// standard output nobody reads any more fails instead of killing the process.

#include "interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "zentravo/console.h"

namespace zentravo::cli {
namespace {

using namespace std::chrono_literals;

TEST(CliInterrupt, EachSignalEndsWithItsStatus)
{
    struct Case {
        int signal;
        int status;
    };
    for (const Case c : {Case{SIGHUP, 129}, Case{SIGINT, 130}, Case{SIGPIPE, 141}, Case{SIGTERM, 143}}) {
        app::StopToken stop;
        {
            const app::InterruptGuard guard(stop);
            ASSERT_EQ(::kill(::getpid(), c.signal), 0);
            // Generous: the point is that the request comes, not how fast.
            stop.sleepUntil(app::StopToken::Clock::now() + 10s);
        }
        EXPECT_TRUE(stop.requested()) << "signal " << c.signal;
        EXPECT_EQ(stop.exitStatus(), c.status) << "signal " << c.signal;
    }
}

// Points standard output at `fd` for the life of the object.
class StandardOutputTo {
public:
    explicit StandardOutputTo(int fd)
    {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~StandardOutputTo()
    {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::clearerr(stdout);
        std::cout.clear();
    }
    StandardOutputTo(const StandardOutputTo&) = delete;
    StandardOutputTo& operator=(const StandardOutputTo&) = delete;

private:
    int saved_ = -1;
};

TEST(CliInterrupt, AWriteToAClosedPipeStopsWith141AndDoesNotKill)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    app::StopToken stop;
    {
        const app::InterruptGuard guard(stop);
        const StandardOutputTo closedPipe(ends[1]);
        zentravo::console::out("nobody reads this");
        EXPECT_TRUE(std::cout.fail());
        EXPECT_TRUE(app::standardOutputClosed());
        checkOutput(stop);
    }
    ::close(ends[1]);
    // Still here: the SIGPIPE the write raised did not end the process once unblocked.
    EXPECT_TRUE(stop.requested());
    EXPECT_EQ(stop.exitStatus(), 141);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(CliInterrupt, AFullDiskIsAFailureNotAClosedPipe)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    app::StopToken stop;
    {
        const app::InterruptGuard guard(stop);
        const StandardOutputTo disk(full);
        zentravo::console::out("no room for this");
        EXPECT_TRUE(std::cout.fail());
        EXPECT_FALSE(app::standardOutputClosed());
        testing::internal::CaptureStderr();
        checkOutput(stop);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "zentravo: cannot write to standard output\n");
    }
    ::close(full);
    EXPECT_EQ(stop.exitStatus(), 1);
}

TEST(CliInterrupt, OutputThatWentOutStopsNothing)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    app::StopToken stop;
    {
        const app::InterruptGuard guard(stop);
        const StandardOutputTo pipe(ends[1]);
        zentravo::console::out("read");
        checkOutput(stop);
        EXPECT_FALSE(app::standardOutputClosed());
    }
    char buffer[8] = {};
    EXPECT_EQ(::read(ends[0], buffer, sizeof buffer), 5);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_FALSE(stop.requested());
}

}  // namespace
}  // namespace zentravo::cli
