#pragma once
// Console capture for every platform: what is written to std::cout or std::cerr while a Capture
// lives, readable from the test's thread while the client's threads (the monitor's) write.

#include <chrono>
#include <cstddef>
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

// Splits text at newlines; a final newline ends the last line rather than starting an empty one.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace zt
