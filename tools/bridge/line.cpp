/*
 * Drives one port from one thread: each turn runs the queued commands first and then, once the
 * period is up, polls the controllers in the order they were added. Other threads come in through
 * submit and stop, which share the queue and the stopping flag with the line thread under the
 * mutex. Targets, backoffs and last errors belong to the line thread and carry no lock. A command
 * is answered where its path ends: in submit when refused, in execute when run, in stop when left
 * over.
 */
#include "line.h"

#include <cstdio>

namespace zentravo::bridge {

namespace {

// "0.5 s", "33.6 s": a backoff's bound as the log says it.
std::string seconds(std::chrono::milliseconds span)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(span.count()) / 1000.0);
    return text;
}

// Only the baud rate is set here; the other settings keep the defaults of LineSettings.
LineSettings lineAt(int baud)
{
    LineSettings line;
    line.baudRate = baud;
    return line;
}

}  // namespace

// The answer goes into the record before it is published, so a redelivery that follows the result
// finds it there. Without an id there is nothing to look it up by, and it is only published.
void Controller::answer(const std::optional<std::string>& id, bool ok, const std::string& error,
                        std::uint8_t exception)
{
    const std::string payload = resultPayload(id, ok, error, exception);
    if (id) {
        record.answer(*id, payload);
    }
    session->publish({resultTopic, payload, 1, false});
}

// The rate has to be above zero, since it divides: 20 Hz gives a period of 0.05 s. Members are
// built in the order the class declares them, and recovery_ has to stay behind bus_, port_, log_
// and lineProblem_, which it or its callbacks use.
Line::Line(const std::string& port, int baud, double timeoutSeconds, double rateHz, Log log)
    : port_(port), bus_(Bus::open(port, lineAt(baud), timeoutSeconds)),
      period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rateHz))),
      backoffOptions_(DeviceBackoffOptions::forTimeout(timeoutSeconds)), log_(std::move(log)),
      recovery_(*bus_, recoveryOptions())
{
    // A reply ends at its length, not 50 ms after its last byte: the rate a line sustains rests
    // on it.
    bus_->setLengthFraming(true);
}

Line::~Line()
{
    // A std::thread destroyed while joinable ends the program. After an earlier stop() this finds
    // the thread joined and the queue empty.
    stop();
}

// The line thread reads controllers_ without the mutex, so every add has to be over before start.
// Only the address is kept: the controller has to stay where it is while the line runs.
void Line::add(Controller& controller)
{
    controller.line = this;
    controller.backoff = DeviceBackoff(backoffOptions_);
    controller.servo = std::make_unique<Zentravo_p_rtu_Servo>(bus_, controller.entry.slave);
    const std::string name = controller.entry.name;
    const Log log = log_;
    // The client's own lines (the trigger line of a move) go to the log, not to standard output.
    controller.servo->setOutput([log, name](Channel, const std::string& line) { log(name + ": " + line); });
    controllers_.push_back(&controller);
}

void Line::start()
{
    thread_ = std::thread([this] { run(); });
}

void Line::stop()
{
    {
        // Set under the mutex, so the line thread cannot test the flag, miss the notification and
        // then go to sleep.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // The leftovers are taken out under the lock and answered outside it. None can follow, as
    // submit refuses once stopping_ is set.
    std::deque<Job> left;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        left.swap(queue_);
    }
    for (const Job& job : left) {
        job.controller->answer(job.command.id, false, "the bridge is stopping; not executed");
    }
    // Comes after the join, because until then the line thread may be in a transaction on this
    // bus.
    bus_->disconnect();
}

void Line::submit(Job job)
{
    // The refusal is chosen under the lock, but logged and answered after it. With 255 commands
    // waiting the next one still goes in; with 256 it is refused. The command being executed has
    // left the queue and does not count.
    std::string refusal;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            refusal = "the bridge is stopping; not executed";
        } else if (queue_.size() >= kMaxQueued) {
            refusal = "the line is busy: " + std::to_string(queue_.size()) + " commands waiting; not executed";
        } else {
            queue_.push_back(job);
        }
    }
    if (!refusal.empty()) {
        log_(job.controller->entry.name + ": command " + job.command.id + " refused: " + refusal);
        job.controller->answer(job.command.id, false, refusal);
        return;
    }
    wake_.notify_all();
}

void Line::run()
{
    Clock::time_point next = Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Three things end the wait: the time of the next round, a queued command, or a stop.
            // The first round is due at once.
            wake_.wait_until(lock, next, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
        }
        if (!runQueued()) {
            return;
        }
        const Clock::time_point now = Clock::now();
        // Woken early by a command: the round keeps its own time.
        if (now < next) {
            continue;
        }
        pollRound();
        // A round that took longer than the period starts the next at once, without a burst to
        // catch up.
        next += period_;
        // With a period of 100 ms, a round due at 0 that ends at 250 would leave next at 100; it
        // is moved to 250. A round that ends at 60 leaves it at 100, so the rate does not drift.
        const Clock::time_point after = Clock::now();
        if (next < after) {
            next = after;
        }
    }
}

// The lock is held only to take a job, so submit does not wait for a transaction. A stop is
// noticed before each job, and the rest stays queued for stop() to answer.
bool Line::runQueued()
{
    for (;;) {
        Job job;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return false;
            }
            if (queue_.empty()) {
                return true;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        execute(job);
    }
}

RecoveryOptions Line::recoveryOptions()
{
    RecoveryOptions options;
    options.onLineLost = [this, most = options.maxBackoff](const Error& failure) {
        const std::string why = failure.what();
        // The same reason is logged once; lineProblem_ is shared with pollRound, which follows the
        // same rule.
        if (why != lineProblem_) {
            lineProblem_ = why;
            log_(port_ + ": line lost (" + why + "), opening it again with a backoff up to " + seconds(most));
        }
    };
    // A line that opened at once at the start was never said to be away.
    options.onLineBack = [this] {
        if (!lineProblem_.empty()) {
            log_(port_ + ": line back");
            lineProblem_.clear();
        }
    };
    return options;
}

void Line::pollRound()
{
    if (recovery_.away()) {
        ConnectFailure failure;
        if (!recovery_.reopen(failure)) {
            const std::string why = failure.message;
            if (why != lineProblem_) {
                lineProblem_ = why;
                log_(port_ + ": " + why + "; opening it again with a backoff up to " +
                     seconds(recovery_.maxBackoff()));
            }
            // No controller can be reached, so each one reports the line's reason, without a
            // backoff of its own.
            for (Controller* c : controllers_) {
                publishError(*c, why, 0, false);
            }
            return;
        }
        // The targets held date from before this connection; dropping them makes each controller's
        // next poll read its own again.
        for (Controller* c : controllers_) {
            c->target.reset();
        }
    }
    for (Controller* c : controllers_) {
        if (c->backoff.due()) {
            poll(*c);
        } else {
            // A controller not yet due repeats its last failure without using the bus, so its
            // timeout does not slow the others.
            publishError(*c, c->failure, c->failureException, true);
        }
        // Commands run after each controller and need not wait for the whole round. A lost line or
        // a stop ends the round early.
        if (recovery_.away() || !runQueued()) {
            return;
        }
    }
}

void Line::poll(Controller& c)
{
    try {
        // motionState needs the target; once read, it is kept until a move replaces it or a reset
        // drops it.
        if (!c.target) {
            recovery_.run([&] { c.target = c.servo->readTargetPosition(); });
        }
        Status status;
        recovery_.run([&] { status = c.servo->readStatus(); });
        const auto time = std::chrono::system_clock::now();
        const MotionState state = motionState(status.position, status.speed, *c.target);
        c.session->publish({c.statusTopic, statusPayload(time, status, state), 0, false});
        c.backoff.answered();
        if (!c.lastError.empty()) {
            log_(c.entry.name + ": back");
            c.lastError.clear();
        }
    } catch (const Error& error) {
        // failed() comes first: publishError reads the backoff that it updates.
        failed(c, error);
        publishError(c, describe(error), error.exceptionCode(), true);
        recovery_.lose(error);
    }
}

void Line::failed(Controller& c, const Error& error)
{
    c.failure = describe(error);
    c.failureException = error.exceptionCode();
    // Read before this failure is counted, so only the change into backing off is logged.
    const bool wasBackingOff = c.backoff.backingOff();
    if (c.backoff.failed(error) && c.backoff.backingOff() && !wasBackingOff) {
        log_(c.entry.name + ": failed " + std::to_string(c.backoff.failures()) +
             " times in a row; polled again with a backoff from " + seconds(backoffOptions_.firstBackoff) + " up to " +
             seconds(backoffOptions_.maxBackoff) + " until it answers");
    }
}

void Line::publishError(Controller& c, const std::string& error, std::uint8_t exception, bool own)
{
    const auto now = std::chrono::system_clock::now();
    std::optional<Backoff> backoff;
    if (own && c.backoff.backingOff()) {
        // nextTry is on the backoff's clock and the payload needs the time of day, so the wait
        // still left is added to now: 4 s left at 10:00:00 gives 10:00:04.
        const auto wait = c.backoff.nextTry() - DeviceBackoff::Clock::now();
        backoff = Backoff{c.backoff.failures(),
                          now + std::chrono::duration_cast<std::chrono::system_clock::duration>(wait)};
    }
    c.session->publish({c.statusTopic, errorPayload(now, error, exception, backoff), 0, false});
    // Every call publishes, but only a changed text is logged. A good poll clears lastError, so
    // the same error is logged again if it returns.
    if (error != c.lastError) {
        c.lastError = error;
        log_(c.entry.name + ": " + error);
    }
}

// An empty error at the end means the command succeeded. Whichever path is taken, the one answer
// goes to the controller that got the command, also for a group.
void Line::execute(const Job& job)
{
    Controller& c = *job.controller;
    const MoveCommand& m = job.command;
    std::string error;
    std::uint8_t exception = 0;
    try {
        ConnectFailure failure;
        if (!recovery_.reopen(failure)) {
            error = failure.message;
        } else if (job.together.empty()) {
            // Counts the failure for this controller's backoff, then passes it to the outer catch,
            // which fills in the answer and tells recovery_.
            try {
                recovery_.run(
                    [&] { c.servo->moveTo(m.position, m.speed, m.force, kDefaultParamA, kDefaultParamB, true); });
            } catch (const Error& e) {
                failed(c, e);
                throw;
            }
            c.backoff.answered();
            // The next poll judges the motion against the new position without reading the target
            // back.
            c.target = m.position;
        } else {
            std::vector<Zentravo_p_rtu_Servo*> group;
            for (Controller* member : job.together) {
                group.push_back(member->servo.get());
            }
            const MotionBlock motion{m.position, m.speed, m.force, kDefaultParamA, kDefaultParamB};
            try {
                recovery_.run([&] { startTogether(*bus_, group, motion); });
                for (Controller* member : job.together) {
                    member->target = m.position;
                }
            } catch (const GroupStartError& e) {
                // The slave number stands in until a member of the group with that number gives
                // its name.
                std::string name = "slave " + std::to_string(e.slave());
                for (Controller* member : job.together) {
                    if (member->entry.slave == e.slave()) {
                        name = member->entry.name;
                    }
                }
                const std::string aftermath = e.aftermath();
                error = "no motion started: " + name + ": " + describe(e.cause()) +
                        (aftermath.empty() ? "" : "; " + aftermath);
                exception = e.cause().exceptionCode();
                // What a put-back left loaded is read again from the controllers.
                for (Controller* member : job.together) {
                    member->target.reset();
                }
                recovery_.lose(e);
            }
        }
    } catch (const Error& e) {
        error = describe(e);
        exception = e.exceptionCode();
        recovery_.lose(e);
    }
    if (!error.empty()) {
        log_(c.entry.name + ": command " + m.id + " failed: " + error);
    }
    c.answer(m.id, error.empty(), error, exception);
}

}  // namespace zentravo::bridge
