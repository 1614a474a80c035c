/*
 * Runs one line of controllers from a single worker thread, which does the commands, the polls and
 * the scans in turn, so two transactions never overlap on the bus. HTTP threads call the public
 * methods, which pack a command as a callable, queue it through submit() and block for its Answer.
 * Between commands the worker polls each controller, pushes samples to the event log and follows a
 * started motion until it settles or times out. The mutex guards what both sides touch (the queue,
 * the flags, the line's state, the last scan); settling_ and scanQueued_ belong to the worker and
 * need no lock.
 */
#include "station.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "zentravo/console.h"
#include "zentravo/error.h"
#include "zentravo/motion.h"
#include "zentravo/transports.h"

namespace zentravo::web {

namespace {

using json = nlohmann::json;

// The text is always one line: indent -1 adds no breaks and JSON escapes those inside strings. The
// event stream relies on this, since a bare line break would cut an event short.
std::string dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A failed group start is tested for first, because it alone can name the slave, its cause and
// what followed. Anything that is not the library's own error falls back to what().
std::string errorText(const std::exception& failure)
{
    if (const auto* group = dynamic_cast<const GroupStartError*>(&failure)) {
        const std::string aftermath = group->aftermath();
        return "slave " + std::to_string(group->slave()) + ": " + describe(group->cause()) + "; no motion started" +
               (aftermath.empty() ? "" : "; " + aftermath);
    }
    const auto* error = dynamic_cast<const Error*>(&failure);
    return error != nullptr ? describe(*error) : failure.what();
}

std::string hex(const ModbusFrame& frame)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : frame) {
        if (!text.empty()) {
            text += ' ';
        }
        // High half first: 0xA5 gives 10 and 5, so "A5". Bytes are parted by one space, with none
        // at the ends.
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

Answer refused(int status, const std::string& reason)
{
    return Answer{status, dump(json{{"ok", false}, {"error", reason}})};
}

}  // namespace

// Nothing is sent by the worker until start(). The callbacks set here hold this, so the station
// must stay where it is while the bus and the recovery live. servos_ and backoffs_ are filled in
// the order of settings_.slaves, and one index serves all three.
Station::Station(const StationSettings& settings, EventLog& events)
    : settings_(settings), events_(events), started_(Clock::now()),
      bus_(Bus::open(settings.port, settings.line, settings.timeoutSeconds))
{
    bus_->setFrameObserver([this](FrameDirection direction, const ModbusFrame& frame) { frameEvent(direction, frame); });
    for (const int slave : settings_.slaves) {
        servos_.push_back(std::make_unique<Zentravo_p_rtu_Servo>(bus_, slave));
        backoffs_.emplace_back(DeviceBackoffOptions::forTimeout(settings_.timeoutSeconds));
        // The client's own lines (a motion's start) are the page's to show; its errors go to the log.
        servos_.back()->setOutput([](Channel channel, const std::string& text) {
            if (channel == Channel::err) {
                console::err("zentravo-web: " + text);
            }
        });
    }
    RecoveryOptions options;
    options.onLineLost = [this](const Error& failure) { setLineState("lost", failure.what()); };
    // Still "connecting" means the line was never up, so its first opening is told as "connected"
    // and later ones as "back". Both calls lock the mutex, so the recovery must not be used with
    // it held.
    options.onLineBack = [this] {
        const bool first = lineState() == "connecting";
        setLineState(first ? "connected" : "back", "");
    };
    recovery_ = std::make_unique<Recovery>(*bus_, options);
}

Station::~Station()
{
    stop();
}

void Station::start()
{
    thread_ = std::thread([this] { run(); });
}

// May be called twice, as the destructor calls it too. The lock is released before the join,
// because the worker needs the mutex to see stopping_ and leave.
void Station::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // The worker returns on stopping_ without taking queued work, so the caller blocked in
        // submit() would wait forever if the work were not answered here.
        if (queued_) {
            queued_ = nullptr;
            answer_ = refused(503, "the console is stopping");
        }
        if (scanStop_) {
            // A running scan would otherwise keep the worker, and so the join below, until its
            // plan was done.
            scanStop_->request();
        }
    }
    wake_.notify_all();
    answered_.notify_all();
    idle_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Only after the join, as the worker uses the bus up to its end.
    bus_->disconnect();
}

std::string Station::lineState() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return lineState_;
}

double Station::millisecondsNow() const
{
    return std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
}

// The lock covers the two fields alone and is released before the push, so the log is never
// entered with the mutex held from here.
void Station::setLineState(const std::string& state, const std::string& detail)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        lineState_ = state;
        lineDetail_ = detail;
    }
    events_.push(dump(json{{"type", "line"}, {"state", state}, {"detail", detail}}));
}

void Station::frameEvent(FrameDirection direction, const ModbusFrame& frame)
{
    events_.push(dump(json{{"type", "frame"},
                           {"t", millisecondsNow()},
                           {"dir", direction == FrameDirection::request ? "tx" : "rx"},
                           {"hex", hex(frame)}}));
}

void Station::errorFrame(int slave, const std::string& text)
{
    events_.push(dump(json{{"type", "frame"}, {"t", millisecondsNow()}, {"slave", slave}, {"error", text}}));
}

// 502 marks a failure on the line, apart from the 409 and 503 given when a command was not run at
// all.
Answer Station::failed(const std::exception& error)
{
    return refused(502, errorText(error));
}

std::size_t Station::indexOf(int slave) const
{
    for (std::size_t i = 0; i < settings_.slaves.size(); ++i) {
        if (settings_.slaves[i] == slave) {
            return i;
        }
    }
    return 0;  // the requests name only this line's slaves
}

// Called on an HTTP thread and blocks it until the worker has run the work. Changes are refused at
// once when the line is taken, while reads queue up: during a motion a register read is served
// between polls, but a second move gets 409.
Answer Station::submit(Work work, bool changes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A scan holds the line for minutes: a read does not wait for it either.
    if (scanning_) {
        return refused(409, "a scan is under way on this line; stop it or wait for it to end");
    }
    if (changes && motionUnderWay_) {
        return refused(409, "a motion is under way on this line; wait for it to settle");
    }
    // After this test a change finds busy_ clear under the same lock, so the wait below holds back
    // reads only.
    if (changes && busy_) {
        return refused(409, "another command is under way on this line");
    }
    // A read changes nothing: it waits for its turn, a motion under way or not.
    idle_.wait(lock, [&] { return stopping_ || !busy_ || scanning_; });
    // The wait gave up the lock, so the console may be stopping or a scan may have begun since the
    // first checks.
    if (stopping_) {
        return refused(503, "the console is stopping");
    }
    if (scanning_) {
        return refused(409, "a scan is under way on this line; stop it or wait for it to end");
    }
    busy_ = true;
    queued_ = std::move(work);
    answer_.reset();
    wake_.notify_all();
    answered_.wait(lock, [&] { return answer_.has_value(); });
    Answer answer = std::move(*answer_);
    answer_.reset();
    return answer;
}

// The whole command is one piece of work, so no poll comes between reading the positions and
// starting the motion. It answers once the motion has started; how it ends is told later by
// "settle" events.
Answer Station::move(const MoveRequest& request)
{
    return submit([this, request] {
        std::vector<std::size_t> indexes;
        std::vector<Zentravo_p_rtu_Servo*> group;
        std::vector<SettleWatch> watches;
        for (const int slave : request.slaves) {
            const std::size_t i = indexOf(slave);
            std::int32_t start = 0;
            // Read before anything moves, since the watch compares later samples with the start as
            // well as the target. A failure here throws before a motion is sent.
            recovery_->run([&] { start = servos_[i]->readPosition(); });
            indexes.push_back(i);
            group.push_back(servos_[i].get());
            watches.emplace_back(start, request.motion.position);
        }
        const MotionBlock& m = request.motion;
        if (group.size() == 1) {
            recovery_->run([&] { group.front()->moveTo(m.position, m.speed, m.force, m.paramA, m.paramB, true); });
        } else {
            // Each transaction of the group start goes through the recovery on its own, just as
            // the single move does.
            startTogether(*bus_, group, m, [this](const std::function<void()>& transaction) {
                recovery_->run(transaction);
            });
        }
        const Clock::time_point now = Clock::now();
        // indexes and watches are parallel. The clock starts after the start command, so slow
        // position reads do not use up the settle timeout. No earlier motion is overwritten, as
        // submit() refuses a move while one is under way.
        settling_ = Settling{indexes, std::move(watches), now};
        const json started = {{"type", "move"},         {"slaves", request.slaves}, {"together", group.size() > 1},
                              {"target", m.position}, {"speed", m.speed},         {"force", m.force}};
        events_.push(dump(started));
        return Answer{200, dump(json{{"ok", true},
                                     {"slaves", request.slaves},
                                     {"together", group.size() > 1},
                                     {"target", m.position}})};
    }, true);
}

// Passed as no change, so it waits for its turn instead of being refused during a motion.
Answer Station::readRegisters(const RegisterRead& request)
{
    return submit([this, request] {
        RegisterValues values;
        recovery_->run([&] { values = servos_[indexOf(request.slave)]->readHoldingRegisters(request.first, request.count); });
        return Answer{200, dump(json{{"ok", true}, {"slave", request.slave}, {"register", request.first}, {"values", values}})};
    }, false);
}

Answer Station::writeRegister(const RegisterWrite& request)
{
    return submit([this, request] {
        recovery_->run([&] { servos_[indexOf(request.slave)]->writeSingleRegister(request.reg, request.value); });
        return Answer{200, dump(json{{"ok", true}, {"slave", request.slave}, {"register", request.reg}, {"value", request.value}})};
    }, true);
}

// The work only leaves the request in scanQueued_ and answers; the worker picks it up right after.
// The page thus hears at once that the scan has begun instead of being held until it ends.
Answer Station::startScan(const ScanRequest& request)
{
    return submit([this, request] {
        scanQueued_ = request;
        return Answer{200, dump(json{{"ok", true}, {"scanning", true}})};
    }, true);
}

// Goes round submit(), which refuses everything during a scan and whose worker is the thread doing
// the scanning. The answer says only that the stop was asked for; the "ended" event tells when it
// is done.
Answer Station::stopScan()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!scanning_ || !scanStop_) {
        return refused(409, "no scan is under way on this line");
    }
    scanStop_->request();
    return Answer{200, dump(json{{"ok", true}, {"stopping", true}})};
}

bool Station::scanning() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return scanning_;
}

std::string Station::lastScan() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return lastScan_;
}

// Runs on the worker with busy_ and scanning_ set, so there are no polls and no commands
// meanwhile. It leaves the bus either connected again or handed to the recovery as lost.
void Station::runScan(const ScanRequest& request)
{
    ScanPlan plan;
    plan.port = settings_.port;
    plan.slaves = request.slaves;
    plan.bauds = request.bauds;
    plan.parities = request.parities;
    plan.line = settings_.line;
    plan.frameObserver = [this](FrameDirection direction, const ModbusFrame& frame) { frameEvent(direction, frame); };
    // A network port has no baud rate or parity to vary, so it counts as one setting; 3 bauds with
    // 2 parities on a serial line make 6.
    const std::size_t settings = isNetworkPortName(plan.port) ? 1 : plan.bauds.size() * plan.parities.size();
    std::size_t setting = 0;
    std::string lastSetting;
    const auto settingJson = [](json& event, const ScanSetting& s, const std::string& port) {
        event["setting"] = settingName(s, port);
        if (s.serial) {
            event["baud"] = s.line.baudRate;
            event["frame"] = frameName(s.line);
        }
    };
    ScanListener listener;
    listener.progress = [&](const ScanProgress& p) {
        const std::string name = settingName(p.setting, plan.port);
        // Progress comes per slave, so the setting number goes up only when the name changes. The
        // first name differs from the empty start, which makes the count begin at 1.
        if (name != lastSetting) {
            lastSetting = name;
            ++setting;
        }
        json event = {{"type", "scan"},  {"state", "running"}, {"slave", p.slave},       {"index", p.index},
                      {"count", p.count}, {"found", p.found},   {"settingIndex", setting}, {"settings", settings}};
        settingJson(event, p.setting, plan.port);
        events_.push(dump(event));
    };
    json found = json::array();
    listener.found = [&](const ScanFound& f) {
        json item = {{"slave", f.slave}};
        settingJson(item, f.setting, plan.port);
        // A controller that answered with an exception is listed as found too, with the code in
        // place of a position.
        if (f.status) {
            item["position"] = f.status->position;
        } else {
            item["exception"] = f.exceptionCode;
        }
        found.push_back(item);
        json event = item;
        event["type"] = "scan";
        event["state"] = "found";
        events_.push(dump(event));
    };
    json refusals = json::array();
    listener.refused = [&](const ScanRefusal& r) {
        refusals.push_back(json{{"frame", frameName(r.line)}, {"bauds", r.bauds}, {"reason", r.reason}});
    };
    // The scan opens the port at each of its settings; the line's own bus lets go of it meanwhile.
    bus_->disconnect();
    setLineState("scanning", "");
    std::string error;
    bool stopped = false;
    try {
        // The token was made by run() for this scan. A failure to open the port, one on the line
        // and a thrown error all end up in the same error text, so the "ended" event goes out in
        // each case.
        const ScanResult result = zentravo::scan(plan, listener, *scanStop_);
        stopped = result.stopped;
        if (result.portFailure) {
            error = result.portFailure->message;
        } else if (result.lineFailure) {
            error = describe(*result.lineFailure);
        }
    } catch (const std::exception& failure) {
        error = errorText(failure);
    }
    const std::string ended = dump(json{{"type", "scan"},
                                        {"state", "ended"},
                                        {"found", found},
                                        {"refused", refusals},
                                        {"stopped", stopped},
                                        {"error", error.empty() ? json(nullptr) : json(error)}});
    {
        // Stored before the event is pushed, so a page that asks for the state on hearing "ended"
        // gets this result.
        const std::lock_guard<std::mutex> lock(mutex_);
        lastScan_ = ended;
    }
    events_.push(ended);
    ConnectFailure failure;
    if (bus_->connect(failure)) {
        setLineState("connected", "");
    } else {
        // Lost as any line is: the polls open it again with the backoff and say when it is back.
        recovery_->lose(Error(Errc::notConnected, failure.message));
    }
}

// The worker's loop. It sleeps until the next poll is due or work is queued, and queued work goes
// first. Everything slow is done with the mutex released, so the state can be read while the line
// is in use.
void Station::run()
{
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings_.rateHz));
    Clock::time_point next = Clock::now();
    for (;;) {
        Work work;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate is tested before sleeping, so work queued during a poll is seen at
            // once. When the time passes with nothing queued, work stays empty and the round is a
            // poll.
            wake_.wait_until(lock, next, [&] { return stopping_ || static_cast<bool>(queued_); });
            if (stopping_) {
                return;
            }
            work = std::move(queued_);
            queued_ = nullptr;
        }
        if (work) {
            Answer answer;
            try {
                answer = work();
            } catch (const std::exception& error) {
                // The recovery judges whether the error means a lost line. The work is a bare
                // callable that does not say which slave it was for, so the error frame carries 0.
                recovery_->lose(error);
                errorFrame(0, errorText(error));
                answer = failed(error);
            }
            // Set only when the work just run was startScan()'s, and cleared so that the scan is
            // not run twice.
            std::optional<ScanRequest> scan = std::move(scanQueued_);
            scanQueued_.reset();
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                answer_ = std::move(answer);
                // For a scan the line stays busy past the answer. Setting both flags under one
                // lock leaves no moment in which a new command could slip in before the scan.
                busy_ = scan.has_value();
                scanning_ = scan.has_value();
                if (scan) {
                    scanStop_ = std::make_unique<StopToken>();
                    // stop() may have come before this token existed and so had nothing current to
                    // stop; the scan then starts with the stop already asked for.
                    if (stopping_) {
                        scanStop_->request();
                    }
                }
                // A copy of the worker's own settling_ for submit() to read. It stays set after
                // the move is answered, which is what holds off further changes.
                motionUnderWay_ = settling_.has_value();
            }
            answered_.notify_all();
            // A read waiting its turn is refused now, not after the scan.
            idle_.notify_all();
            if (scan) {
                runScan(*scan);
                const std::lock_guard<std::mutex> lock(mutex_);
                busy_ = false;
                scanning_ = false;
            }
            idle_.notify_all();
            continue;
        }
        pollRound();
        next += period;
        const Clock::time_point now = Clock::now();
        // A round that took too long is not made up for. At 10 Hz, a round of 350 ms would leave
        // three polls overdue; instead the next one is due now and the pace goes on from there.
        if (next < now) {
            next = now;
        }
    }
}

// One round over the controllers, each with its own backoff, so one that is silent does not slow
// the polling of the others. Whatever the outcome, follow() is called for each, with no status
// when there was no reading.
void Station::pollRound()
{
    for (std::size_t i = 0; i < servos_.size(); ++i) {
        std::optional<Status> status;
        // The wall clock too, so that a page can tell how old a sample is on its own clock.
        std::chrono::system_clock::time_point readAt;
        DeviceBackoff& backoff = backoffs_[i];
        if (!backoff.due()) {
            follow(i, status);
            continue;
        }
        try {
            ConnectFailure failure;
            if (recovery_->reopen(failure)) {
                Status reading;
                recovery_->run([&] { reading = servos_[i]->readStatus(); });
                readAt = std::chrono::system_clock::now();
                status = reading;
                backoff.answered();
            } else if (failure.code != Errc::none && lineState() == "connecting") {
                setLineState("connecting", failure.message);
            }
        } catch (const std::exception& error) {
            recovery_->lose(error);
            // Taken before failed() updates the backoff, so the longer text is added just once, at
            // the failure that starts the backing off.
            const bool wasBackingOff = backoff.backingOff();
            std::string text = errorText(error);
            if (backoff.failed(error) && backoff.backingOff() && !wasBackingOff) {
                text += " (failed " + std::to_string(backoff.failures()) +
                        " times in a row: polled less often until it answers)";
            }
            errorFrame(settings_.slaves[i], text);
        }
        if (status) {
            events_.push(dump(json{{"type", "sample"},
                                   {"slave", settings_.slaves[i]},
                                   {"t", millisecondsNow()},
                                   {"wall", std::chrono::duration<double, std::milli>(readAt.time_since_epoch()).count()},
                                   {"position", status->position},
                                   {"speed", status->speed},
                                   {"current", status->current}}));
        }
        follow(i, status);
    }
    // Checked once per round, after the samples, so a controller that settles in this round still
    // counts as settled.
    if (settling_ && Clock::now() - settling_->started > SettleOptions{}.timeout) {
        settleEnded(true);
    }
}

// index is the place in settings_.slaves, while k is the place within the motion. With slaves 1,
// 2, 3 and a move of 3 and 1, controllers is {2, 0}, so index 0 gives k = 1.
void Station::follow(std::size_t index, const std::optional<Status>& status)
{
    if (!settling_) {
        return;
    }
    Settling& s = *settling_;
    const auto found = std::find(s.controllers.begin(), s.controllers.end(), index);
    if (found == s.controllers.end()) {
        return;
    }
    const auto k = static_cast<std::size_t>(found - s.controllers.begin());
    SettleWatch& watch = s.watches[k];
    if (watch.settled()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!status) {
        // No reading is told to the watch as a miss, with its time, rather than passed over.
        watch.missedAt(now);
        return;
    }
    // True only when this sample decided the outcome, so one "settle" event goes out per
    // controller; later samples stop at the settled() test above.
    if (!watch.observeAt(*status, now)) {
        return;
    }
    events_.push(dump(json{{"type", "settle"},
                           {"slave", settings_.slaves[index]},
                           {"result", motionStateName(watch.state())},
                           {"position", watch.position()},
                           {"target", watch.target()},
                           {"current", watch.current()}}));
    if (std::all_of(s.watches.begin(), s.watches.end(), [](const SettleWatch& w) { return w.settled(); })) {
        // Clears settling_, so s and watch refer to nothing after this call and it must stay the
        // last step.
        settleEnded(false);
    }
}

// On a timeout only the controllers still undecided are reported, as the others already had their
// event. Clearing both settling_ and its copy under the mutex is what lets submit() take changes
// again.
void Station::settleEnded(bool timedOut)
{
    if (timedOut) {
        for (std::size_t k = 0; k < settling_->watches.size(); ++k) {
            const SettleWatch& watch = settling_->watches[k];
            if (!watch.settled()) {
                events_.push(dump(json{{"type", "settle"},
                                       {"slave", settings_.slaves[settling_->controllers[k]]},
                                       {"result", "not settled"},
                                       {"position", watch.position()},
                                       {"target", watch.target()},
                                       {"current", watch.current()}}));
            }
        }
    }
    settling_.reset();
    const std::lock_guard<std::mutex> lock(mutex_);
    motionUnderWay_ = false;
}

}  // namespace zentravo::web
