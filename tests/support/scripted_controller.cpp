/*
 * Plays a controller on the master side of a pseudo-terminal, from a thread of its own. For each
 * request, run() frames it with readRequest(), records it, takes the next scripted answer or asks
 * the fallback, and sends it with perform(). The mutex guards the script, the records and the stop
 * flag, and changed_ tells waiting tests of each step. The thread ends at a stop or a hang-up,
 * after which no more requests are recorded.
 */
#include "scripted_controller.h"

#include "posix_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace zt {

namespace {

constexpr const char* kWho = "scripted controller";

// Length of a request from its first bytes: 0 while unknown, or for a function we do not frame.
std::size_t requestLength(const Bytes& got)
{
    if (got.size() < 2) {
        return 2;
    }
    switch (got[1]) {
    case zentravo::rtu::kReadHoldingRegisters:
    case zentravo::rtu::kWriteSingleRegister:
        return 8;
    case zentravo::rtu::kWriteMultipleRegisters:
        // The seventh byte holds the data's byte count, so 7 bytes are needed first. Two registers
        // make it 4, and the request 9 + 4 = 13 bytes with its CRC.
        return got.size() < 7 ? 7 : 9 + static_cast<std::size_t>(got[6]);
    default:
        return 0;
    }
}

}  // namespace

ScriptedController::ScriptedController(std::deque<Answer> script, Responder fallback)
    : script_(std::move(script)), fallback_(std::move(fallback))
{
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        posix::fail(kWho, "pipe2");
    }
    // Started last, once the pipe that run() polls exists.
    thread_ = std::thread(&ScriptedController::run, this);
}

ScriptedController::~ScriptedController()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The thread may be waiting in either of two places: the notification ends a chunk's
        // delay, and the byte in the pipe ends a poll(). Set under the lock, the flag cannot slip
        // in between a delay's test and its sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    const char wake = 'x';
    (void)!::write(wake_[1], &wake, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<Request> ScriptedController::requests() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<Bytes> ScriptedController::sent() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Bytes> frames;
    for (const Request& request : requests_) {
        frames.push_back(request.bytes);
    }
    return frames;
}

std::size_t ScriptedController::answered() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
}

std::vector<Clock::time_point> ScriptedController::chunkTimes(std::size_t n) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // An n for which no request has come yet gives an empty list, as does an answer without
    // chunks.
    return n < chunkTimes_.size() ? chunkTimes_[n] : std::vector<Clock::time_point>{};
}

bool ScriptedController::waitForRequests(std::size_t count, Ms limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when enough requests are already there, and false if the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool ScriptedController::waitAnswered(std::size_t count, Ms limit) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return answered_ >= count; });
}

void ScriptedController::inject(const Bytes& bytes)
{
    // Goes out from the caller's thread, past the script, and leaves no entry in the chunk times.
    pty_.writeMaster(bytes);
}

void ScriptedController::cookLine()
{
    termios tio{};
    if (::tcgetattr(pty_.slave(), &tio) != 0) {
        posix::fail(kWho, "tcgetattr");
    }
    // Turns on what raw mode turns off: line editing, echo, signal characters, flow control and
    // newline translation. The settings belong to the line, so a client that opens it afterwards
    // finds them.
    tio.c_iflag |= BRKINT | ICRNL | IXON;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ISIG | ICANON | IEXTEN | ECHO | ECHOE | ECHOK;
    if (::tcsetattr(pty_.slave(), TCSANOW, &tio) != 0) {
        posix::fail(kWho, "tcsetattr");
    }
}

ScriptedController::Wait ScriptedController::waitReadable(int timeoutMs)
{
    pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            posix::fail(kWho, "poll");
        }
        // Looked at before the line, so a stop wins even when request bytes are waiting. The byte
        // is not read, so later calls stop as well.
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

bool ScriptedController::readRequest(Bytes& request)
{
    for (;;) {
        const std::size_t want = requestLength(request);
        // Until the function code is in, want is 2, so the first pass cannot end here.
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
        // Reads no further than this request, so the bytes of one that follows stay in the
        // terminal for the next call.
        const std::size_t room = want == 0 ? sizeof buffer : want - request.size();
        const ssize_t n = ::read(pty_.master(), buffer, room);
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
        Bytes request;
        if (!readRequest(request)) {
            return;
        }
        Answer answer;
        bool scripted = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({request, Clock::now()});
            // One list for each request, so that index n means the same request in both records;
            // perform() fills the last.
            chunkTimes_.emplace_back();
            if (!script_.empty()) {
                answer = std::move(script_.front());
                script_.pop_front();
                scripted = true;
            }
        }
        changed_.notify_all();
        if (!scripted && fallback_) {
            // Called without the lock, so a fallback may take its time or look at the requests.
            // With neither script nor fallback, the answer stays a default one.
            answer = fallback_(request);
        }
        if (!perform(answer)) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Counted once the whole answer is out, so a test can wait for the last chunk; an
            // answer broken off by a stop is not counted.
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
    for (const zentravo::MemoryTransport::Chunk& chunk : answer.chunks) {
        if (chunk.delay.count() > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            // Waiting on changed_ instead of sleeping lets the destructor cut a long delay short.
            // Other notifications leave stopping_ false, and the wait goes on.
            if (changed_.wait_for(lock, chunk.delay, [&] { return stopping_; })) {
                return false;
            }
        }
        pty_.writeMaster(chunk.bytes);
        // Taken before the lock, so that waiting for the mutex does not add to the time.
        const Clock::time_point at = Clock::now();
        const std::lock_guard<std::mutex> lock(mutex_);
        chunkTimes_.back().push_back(at);
    }
    if (answer.hangUp) {
        pty_.hangUp();
    }
    return true;
}

}  // namespace zt
