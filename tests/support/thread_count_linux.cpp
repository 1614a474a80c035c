/*
 * Counts this process's threads from /proc/self/task, where Linux keeps one entry per thread. The
 * two waiting functions poll every 5 ms and, when time runs out, return the count as it stands
 * instead of failing. An unreadable directory gives no value.
 */
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "memory_line.h"
#include "timing.h"

namespace zt {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollPause(5);

}  // namespace

std::optional<std::size_t> threadCount()
{
    std::error_code error;
    const std::filesystem::directory_iterator tasks("/proc/self/task", error);
    if (error) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

std::optional<std::size_t> settledThreadCount()
{
    pid_t helper = 0;
    // join() can return before the kernel drops the thread's entry, so the id of a finished helper
    // shows when the listing has caught up.
    std::thread([&helper] { helper = ::gettid(); }).join();
    const std::filesystem::path listed = "/proc/self/task/" + std::to_string(helper);
    const Clock::time_point end = Clock::now() + scaled(std::chrono::milliseconds(5000));
    std::error_code error;
    while (std::filesystem::exists(listed, error) && Clock::now() < end) {
        std::this_thread::sleep_for(kPollPause);
    }
    return threadCount();
}

std::optional<std::size_t> threadCountOnceAt(std::size_t expected, std::chrono::milliseconds wait)
{
    const Clock::time_point end = Clock::now() + wait;
    std::optional<std::size_t> count = threadCount();
    // A failed count ends the wait at once.
    while (count && *count != expected && Clock::now() < end) {
        std::this_thread::sleep_for(kPollPause);
        count = threadCount();
    }
    return count;
}

}  // namespace zt
