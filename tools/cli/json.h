#pragma once
// One JSON object on one line, for --json: its members in the order added.

#include <string>
#include <vector>

namespace zentravo::cli {

class JsonLine {
public:
    JsonLine& number(const std::string& key, long long value);
    // With `decimals` digits after the point: 0.500 for seconds.
    JsonLine& number(const std::string& key, double value, int decimals);
    JsonLine& text(const std::string& key, const std::string& value);
    JsonLine& numbers(const std::string& key, const std::vector<int>& values);
    std::string str() const { return body_ + '}'; }

private:
    void key(const std::string& name);

    std::string body_ = "{";
};

// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text);

}  // namespace zentravo::cli
