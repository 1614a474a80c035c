/*
 * Collects text for a test to look at: a Capture swaps a stream's buffer for one in memory while
 * it lives, and a LogLines gathers lines through a callback. Both guard their store with a mutex
 * and hand out copies, so other threads may go on writing. A Capture counts whole lines that are
 * equal, a LogLines those that contain a text.
 */
#include "capture.h"

#include <algorithm>
#include <thread>

namespace zt {

// rdbuf returns the buffer it replaces, which the destructor puts back, so the stream must outlive
// the capture.
Capture::Capture(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf(&buffer_)) {}

Capture::~Capture()
{
    stream_.rdbuf(previous_);
}

std::string Capture::Buffer::text() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

Capture::Buffer::int_type Capture::Buffer::overflow(int_type c)
{
    // An end-of-file argument adds nothing and still reports success, through not_eof.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const std::lock_guard<std::mutex> lock(mutex_);
        text_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
}

std::streamsize Capture::Buffer::xsputn(const char* s, std::streamsize n)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
}

std::string Capture::text() const
{
    return buffer_.text();
}

std::vector<std::string> Capture::lines() const
{
    return splitLines(text());
}

std::size_t Capture::count(const std::string& line) const
{
    const std::vector<std::string> all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

bool Capture::waitFor(const std::string& line, std::size_t times, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The count comes before the clock, so even a zero limit gets one look.
    while (count(line) < times) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::function<void(const std::string&)> LogLines::sink()
{
    // The callback holds a pointer to this LogLines, which must outlive every copy of it.
    return [this](const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    };
}

std::vector<std::string> LogLines::lines() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogLines::matching(const std::string& text) const
{
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

int LogLines::count(const std::string& text) const
{
    return static_cast<int>(matching(text).size());
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // An unfinished last line is kept, but a final newline starts no further line: "a\nb"
        // gives a and b, "a\n" only a.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace zt
