/*
 * Plays the device end of a serial line for tests: one worker thread reads a request from the
 * pseudo-terminal's master side, records it, takes the next scripted answer or asks the fallback,
 * writes the chunks and counts the answer. The test's thread meanwhile reads copies of the records
 * or waits on the condition variable that the worker signals. One mutex guards the script, the
 * records and the stop flag. The worker can be blocked in poll or in a pause between chunks, so
 * stopping it takes both a byte in the wake pipe and a notification. The functions at the end
 * capture stream output and error texts for comparison.
 */
#include "pty_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zt {

namespace {

// Reads errno, so it belongs straight after the call that failed.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("pty controller: " + what + ": " + std::strerror(errno));
}

void makeRaw(int fd)
{
    // cfmakeraw changes only some of the settings, so the current ones are read first. Without raw
    // mode the terminal would treat bytes of a binary frame as control characters.
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        fail("tcgetattr");
    }
    ::cfmakeraw(&tio);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        fail("tcsetattr");
    }
}

// Length of a request from its first bytes: 0 while unknown, or for a function we do not frame.
std::size_t requestLength(const ModbusFrame& got)
{
    if (got.size() < 2) {
        // The function code is the second byte, so two bytes are needed before anything can be
        // decided.
        return 2;
    }
    switch (got[1]) {
    case zentravo::rtu::kReadHoldingRegisters:
    case zentravo::rtu::kWriteSingleRegister:
        // Address, function, two 16-bit fields and a 16-bit CRC: 1 + 1 + 2 + 2 + 2 = 8.
        return 8;
    case zentravo::rtu::kWriteMultipleRegisters:
        // Byte 6 holds the number of data bytes. Seven bytes come before the data and two of CRC
        // after it, so a write of two registers has a count of 4 and a length of 13.
        return got.size() < 7 ? 7 : 9 + static_cast<std::size_t>(got[6]);
    default:
        return 0;
    }
}

}  // namespace

// Works on its own copy, so a caller can keep the body without its CRC.
ModbusFrame withCrc(ModbusFrame body)
{
    zentravo::rtu::appendCrc(body);
    return body;
}

Answer Answer::bytes(ModbusFrame frame, Ms delay)
{
    Answer answer;
    answer.chunks.push_back({delay, std::move(frame)});
    return answer;
}

// An answer without chunks still passes through perform and is counted, so waitAnswered covers
// silent exchanges too.
Answer Answer::silence()
{
    return {};
}

Answer Answer::split(ModbusFrame first, Ms gap, ModbusFrame rest)
{
    Answer answer;
    answer.chunks.push_back({Ms(0), std::move(first)});
    // The gap is the pause before the second part; the first goes out at once.
    answer.chunks.push_back({gap, std::move(rest)});
    return answer;
}

Answer Answer::hangUpAfter(ModbusFrame sentFirst)
{
    Answer answer;
    // With an empty frame the line closes without a write, and chunkTimes gets no entry for it.
    if (!sentFirst.empty()) {
        answer.chunks.push_back({Ms(0), std::move(sentFirst)});
    }
    answer.hangUp = true;
    return answer;
}

Answer RegisterDevice::answer(const ModbusFrame& request)
{
    const memline::Answer given = device_.answer(request);
    Answer answer;
    for (const auto& chunk : given.chunks) {
        answer.chunks.push_back({chunk.delay, chunk.bytes});
    }
    answer.hangUp = given.hangUp;
    return answer;
}

ScriptedController::ScriptedController(std::deque<Answer> script, Handler fallback)
    : script_(std::move(script)), fallback_(std::move(fallback))
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        fail("posix_openpt");
    }
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
        fail("grantpt/unlockpt/ptsname");
    }
    slavePath_ = name;
    // On Linux the line settings of a pseudo-terminal are the slave's, and the master's
    // requests act on them too; the client under test sets them again when it connects.
    makeRaw(master_);
    // Opened only after unlockpt, since a locked slave can't be opened.
    keeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keeper_ < 0) {
        fail("open " + slavePath_);
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // Started last, because the worker uses the master and the wake pipe from its first step.
    thread_ = std::thread(&ScriptedController::run, this);
}

ScriptedController::~ScriptedController()
{
    {
        // Set under the mutex, so that a pause in perform can't miss the change between testing
        // the flag and going to sleep.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    const char wake = 'x';
    (void)!::write(wake_[1], &wake, 1);
    // The worker may use the descriptors until it ends, so they are closed only after the join.
    thread_.join();
    closeMaster();
    ::close(keeper_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<Request> ScriptedController::requests() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // A copy, because the worker may append to the vector as soon as the lock is released.
    return requests_;
}

std::size_t ScriptedController::answered() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
}

std::vector<Clock::time_point> ScriptedController::chunkTimes(std::size_t n) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counts from 0, in step with requests(). An index past the end and a silent answer both give
    // an empty list.
    return n < chunkTimes_.size() ? chunkTimes_[n] : std::vector<Clock::time_point>{};
}

bool ScriptedController::waitForRequests(std::size_t count, Ms limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool ScriptedController::waitAnswered(std::size_t count, Ms limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count rises after the last chunk, whereas a request is counted before its answer starts.
    return changed_.wait_for(lock, limit, [&] { return answered_ >= count; });
}

void ScriptedController::inject(const ModbusFrame& bytes)
{
    // Runs on the caller's thread and leaves no trace in chunkTimes or answered.
    writeAll(bytes);
}

void ScriptedController::cookLine()
{
    termios tio{};
    if (::tcgetattr(keeper_, &tio) != 0) {
        fail("tcgetattr");
    }
    // These flags would spoil binary traffic: ICRNL turns a received 0x0D into 0x0A, IXON swallows
    // 0x11 and 0x13, and ICANON holds input back until a line ends.
    tio.c_iflag |= BRKINT | ICRNL | IXON;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK;
    if (::tcsetattr(keeper_, TCSANOW, &tio) != 0) {
        fail("tcsetattr");
    }
}

ScriptedController::Wait ScriptedController::waitReadable(int timeoutMs)
{
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            fail("poll");
        }
        // Looked at before the master, so a stop wins over request bytes that are already waiting.
        if (fds[1].revents != 0) {
            return Wait::stop;
        }
        if (ready == 0) {
            return Wait::timeout;
        }
        // A hang-up with nothing to read means the line is gone for good.
        return (fds[0].revents & POLLIN) ? Wait::readable : Wait::stop;
    }
}

bool ScriptedController::readRequest(ModbusFrame& request)
{
    for (;;) {
        // Worked out again after each read, as the length emerges in stages: for a write of two
        // registers it is 2, then 7, then 13.
        const std::size_t want = requestLength(request);
        if (want != 0 && request.size() >= want) {
            return true;
        }
        // A request comes in one burst: an unknown function ends at a 100 ms gap, a known one
        // that stalls is taken as it is.
        const int timeoutMs = request.empty() ? -1 : (want == 0 ? 100 : 1000);
        const Wait wait = waitReadable(timeoutMs);
        if (wait == Wait::stop) {
            return false;
        }
        if (wait == Wait::timeout) {
            return true;
        }
        std::uint8_t buffer[512];
        // Reading no further than the known length leaves the start of a following request in the
        // terminal for the next call.
        const std::size_t room = want == 0 ? sizeof buffer : want - request.size();
        const ssize_t n = ::read(master_, buffer, room);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        request.insert(request.end(), buffer, buffer + n);
    }
}

void ScriptedController::run()
{
    for (;;) {
        ModbusFrame request;
        if (!readRequest(request)) {
            return;
        }
        Answer answer;
        bool scripted = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({request, Clock::now()});
            // Grows together with requests_ under one lock, so index n means the same exchange in
            // both, and perform can append to the last entry.
            chunkTimes_.emplace_back();
            if (!script_.empty()) {
                answer = std::move(script_.front());
                script_.pop_front();
                // Needed because a scripted silence looks just like an untouched Answer; without
                // the flag the fallback would reply in its place.
                scripted = true;
            }
        }
        changed_.notify_all();
        if (!scripted && fallback_) {
            // Called without the mutex, so a handler may itself call requests() without a
            // deadlock.
            answer = fallback_(request);
        }
        if (!perform(answer)) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++answered_;
        }
        changed_.notify_all();
        if (answer.hangUp) {
            return;
        }
    }
}

bool ScriptedController::perform(const Answer& answer)
{
    for (const Chunk& chunk : answer.chunks) {
        if (chunk.delayBefore.count() > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // True only when stopping. Other notifications just test the flag again, and when the
            // pause runs out the chunk is written.
            if (changed_.wait_for(lock, chunk.delayBefore, [&] { return stopping_; })) {
                return false;
            }
        }
        writeAll(chunk.bytes);
        // Taken before the lock, so waiting for the mutex doesn't shift the recorded time.
        const Clock::time_point at = Clock::now();
        const std::lock_guard<std::mutex> lock(mutex_);
        chunkTimes_.back().push_back(at);
    }
    if (answer.hangUp) {
        closeMaster();
    }
    return true;
}

void ScriptedController::writeAll(const ModbusFrame& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept only a part: if 4 of 10 bytes go out, the next round sends 6 from
        // offset 4.
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("write to master");
        }
        done += static_cast<std::size_t>(n);
    }
}

void ScriptedController::closeMaster()
{
    if (master_ >= 0) {
        ::close(master_);
        // Lets the destructor call this again after a hang-up without closing a descriptor number
        // that may since belong to something else.
        master_ = -1;
    }
}

StreamCapture::StreamCapture(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(&buffer_)) {}

StreamCapture::~StreamCapture()
{
    // Put back before buffer_ is destroyed, or the stream would be left pointing at a dead buffer.
    stream_.rdbuf(saved_);
}

std::string StreamCapture::text() const
{
    return buffer_.str();
}

std::vector<std::string> StreamCapture::lines() const
{
    return splitLines(text());
}

// "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a"; empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string errorOf(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const std::runtime_error& error) {
        // Only runtime_error and its subclasses become text; any other exception passes through to
        // the test.
        return error.what();
    }
    return "(no error)";
}

std::string clientError(const std::string& detail)
{
    return "Zentravo_p_rtu_Servo Error: " + detail;
}

}  // namespace zt
