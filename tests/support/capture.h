#pragma once
// Capture for every platform: what is written to std::cout or std::cerr while a Capture lives,
// and the lines handed to a sink (a simulator's log); both readable from the test's thread while
// other threads (the monitor's, the simulator's) write.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace zt {

class Capture {
public:
    explicit Capture(std::ostream& stream);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string text() const;
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;
    // Waits until `line` has been written `times` times in all, or `limit` has passed.
    bool waitFor(const std::string& line, std::size_t times, std::chrono::milliseconds limit) const;

private:
    class Buffer : public std::streambuf {
    public:
        std::string text() const;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        mutable std::mutex mutex_;
        std::string text_;
    };
    std::ostream& stream_;
    Buffer buffer_;
    std::streambuf* previous_;
};

// Lines handed to sink(), from any thread.
class LogLines {
public:
    std::function<void(const std::string&)> sink();
    std::vector<std::string> lines() const;
    // The lines that contain `text`, and how many there are.
    std::vector<std::string> matching(const std::string& text) const;
    int count(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Splits text at newlines; a final newline ends the last line rather than starting an empty one.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace zt
