/*
 * Turns the command line into an Options value and a verdict on what the program should do next.
 * The shared argument walker drives a Handler, which tells it how many values a name takes, stores
 * accepted values straight into the caller's Options and records the first deciding event. After
 * that event later words change nothing, so the verdict and the problem text belong to the same
 * word.
 */
#include "options.h"

namespace zentravo::demo {

namespace {

// Takes the words until the first that decides: help, the version, or a problem.
class Handler final : public app::ArgumentHandler {
public:
    Handler(Options& options, std::string& problem) : options_(options), problem_(problem) {}

    ParseResult result() const { return result_; }

    int valueCount(const std::string& name) const override
    {
        if (name == "--help" || name == "-h" || name == "--version") {
            return 0;
        }
        if (name == "--port" || name == "--slave" || name == "--baud" || name == "--timeout") {
            return 1;
        }
        // Not a count: marks a name that the demo doesn't know.
        return -1;
    }

    void option(const std::string& name, const std::string& value) override
    {
        // The first decision stands: with `--port "" --help` the empty port gives bad, and the
        // help request after it is ignored.
        if (decided()) {
            return;
        }
        if (name == "--help" || name == "-h") {
            result_ = ParseResult::help;
            return;
        }
        if (name == "--version") {
            result_ = ParseResult::version;
            return;
        }
        long long number = 0;
        if (name == "--port") {
            options_.port = value;
            if (value.empty()) {
                badValue(name, value, "");
            }
        } else if (name == "--slave") {
            if (app::parseInteger(value, app::kFirstSlave, app::kLastSlave, number)) {
                options_.slave = static_cast<int>(number);
            } else {
                badValue(name, value, "");
            }
        } else if (name == "--baud") {
            // Two checks, so that a number within range that can't be set as a line speed gets the
            // extra note, while other bad input gets the plain message.
            if (!app::parseInteger(value, 1, app::kMaxBaud, number)) {
                badValue(name, value, "");
            } else if (!app::settableSpeed(number)) {
                badValue(name, value, app::settableSpeedsNote());
            } else {
                options_.baud = static_cast<int>(number);
            }
        } else if (!app::parseSeconds(value, app::kMaxSeconds, options_.timeoutSeconds)) {
            badValue(name, value, "");
        }
    }

    // The demo has no positional arguments.
    void positional(const std::string& word) override { refuse(app::WordProblem::unknownOption, word); }

    void refuse(app::WordProblem problem, const std::string& name) override
    {
        if (decided()) {
            return;
        }
        problem_ = "zentravo-demo: " + app::describe(problem, name);
        result_ = ParseResult::bad;
    }

private:
    bool decided() const { return result_ != ParseResult::run; }

    void badValue(const std::string& name, const std::string& value, const std::string& why)
    {
        problem_ = "zentravo-demo: bad value for " + name + ": '" + value + "'" + why;
        result_ = ParseResult::bad;
    }

    Options& options_;
    std::string& problem_;
    // Stays at run until something decides otherwise, so it doubles as the "undecided" mark that
    // decided() tests.
    ParseResult result_ = ParseResult::run;
};

}  // namespace

std::string usage()
{
    return "usage: zentravo-demo [--port NAME] [--slave 1-247] [--baud RATE] [--timeout SECONDS] [--help] [--version]";
}

// Options are filled in as words arrive, so after a bad result some may already be changed;
// problem is set only for bad.
ParseResult parseOptions(int argc, const char* const* argv, Options& options, std::string& problem)
{
    Handler handler(options, problem);
    app::walkArguments(argc, argv, handler);
    return handler.result();
}

}  // namespace zentravo::demo
