#pragma once
// What the transaction benchmarks share: the clocks, the order statistics they print, the machine
// and load lines of their headings, and their command lines, walked by the programs' own parser.

#include <sys/prctl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.h"

namespace bench {

// CPU time of the calling thread, user and system.
inline double threadCpuNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The value below which a fraction `q` of the samples lie (nearest rank); 0 for none.
inline double quantile(std::vector<double> values, double q)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

inline double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Samples of one master taken in rounds: the median of all and how they spread, and the spread
// of the rounds' own medians, which shows drift and disturbances that hit single rounds.
struct Summary {
    std::size_t count = 0;
    double median = 0;
    double p25 = 0;
    double p75 = 0;
    double p99 = 0;
    double max = 0;
    double roundMin = 0;  // the lowest and highest of the rounds' medians
    double roundMax = 0;
};

inline Summary summarize(const std::vector<std::vector<double>>& rounds)
{
    Summary s;
    std::vector<double> all;
    std::vector<double> roundMedians;
    for (const std::vector<double>& round : rounds) {
        all.insert(all.end(), round.begin(), round.end());
        if (!round.empty()) {
            roundMedians.push_back(median(round));
        }
    }
    if (all.empty()) {
        return s;
    }
    s.count = all.size();
    s.median = median(all);
    s.p25 = quantile(all, 0.25);
    s.p75 = quantile(all, 0.75);
    s.p99 = quantile(all, 0.99);
    s.max = *std::max_element(all.begin(), all.end());
    s.roundMin = *std::min_element(roundMedians.begin(), roundMedians.end());
    s.roundMax = *std::max_element(roundMedians.begin(), roundMedians.end());
    return s;
}

inline std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

inline const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// A benchmark's options: switches, numbers within a range and words from a list, walked as the
// tool and the demo walk theirs (--name VALUE, --name=VALUE). A problem is printed with the usage
// and ends the program with status 2.
class CommandLine : public zentravo::app::ArgumentHandler {
public:
    explicit CommandLine(std::string usage) : usage_(std::move(usage)) {}

    void flag(const std::string& name, std::function<void()> apply)
    {
        table_[name] = {0, [apply](const std::string&) { apply(); }};
    }
    void number(const std::string& name, double low, double high, std::function<void(double)> apply)
    {
        table_[name] = {1, [this, name, low, high, apply](const std::string& text) {
                            char* end = nullptr;
                            const double v = std::strtod(text.c_str(), &end);
                            if (end == text.c_str() || *end != '\0' || !(v >= low && v <= high)) {
                                fail("bad value for " + name + ": " + text);
                            }
                            apply(v);
                        }};
    }
    void text(const std::string& name, std::function<void(const std::string&)> apply)
    {
        table_[name] = {1, std::move(apply)};
    }
    void choice(const std::string& name, std::initializer_list<const char*> words,
                std::function<void(const std::string&)> apply)
    {
        const std::vector<std::string> allowed(words.begin(), words.end());
        table_[name] = {1, [this, name, allowed, apply](const std::string& word) {
                            if (std::find(allowed.begin(), allowed.end(), word) == allowed.end()) {
                                fail("bad value for " + name + ": " + word);
                            }
                            apply(word);
                        }};
    }

    void parse(int argc, char** argv) { zentravo::app::walkArguments(argc, argv, *this); }

    [[noreturn]] void fail(const std::string& problem) const
    {
        std::cerr << problem << "\n" << usage_;
        std::exit(2);
    }

private:
    int valueCount(const std::string& name) const override
    {
        const auto found = table_.find(name);
        return found == table_.end() ? -1 : found->second.values;
    }
    void option(const std::string& name, const std::string& value) override { table_.at(name).apply(value); }
    void positional(const std::string& word) override { fail("unknown argument: " + word); }
    void refuse(zentravo::app::WordProblem problem, const std::string& name) override
    {
        fail(zentravo::app::describe(problem, name));
    }

    struct Option {
        int values;
        std::function<void(const std::string&)> apply;
    };
    std::map<std::string, Option> table_;
    const std::string usage_;
};

// The one-, five- and fifteen-minute load averages, as the results' heading gives them.
inline std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return file ? one + " " + five + " " + fifteen : "unknown";
}

// The system, its release and the number of CPUs.
inline std::string machine()
{
    utsname name{};
    ::uname(&name);
    return std::string(name.sysname) + " " + name.release + ", " +
           std::to_string(std::thread::hardware_concurrency()) + " CPUs";
}

// Sets the calling thread's timer slack while it lives. A thread started meanwhile inherits it:
// a simulator started at 1 ns sends its paced bytes on their byte times rather than up to the
// default 50 µs late, closer to a wire, while the masters keep the default.
class TimerSlack {
public:
    explicit TimerSlack(unsigned long ns) : saved_(::prctl(PR_GET_TIMERSLACK)) { ::prctl(PR_SET_TIMERSLACK, ns); }
    ~TimerSlack() { ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_)); }
    TimerSlack(const TimerSlack&) = delete;
    TimerSlack& operator=(const TimerSlack&) = delete;

private:
    int saved_;
};

}  // namespace bench
