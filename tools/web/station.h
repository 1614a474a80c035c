#pragma once
// One line and its controllers, polled by a thread of its own: each round's readings, the frames
// on the wire and the line's state go to the event log. Commands run on that thread between
// rounds, one at a time: a motion or a write while another command runs, or while a motion has
// not settled, is refused, so no two browsers act on the line at once; a read waits its turn.
// A scan is such a command that runs on after its answer, with the line's polling paused, until
// it ends or is stopped; every other command is refused meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "events.h"
#include "requests.h"
#include "zentravo/recovery.h"
#include "zentravo/scan.h"
#include "zentravo/stop_token.h"

namespace zentravo::web {

struct StationSettings {
    std::string port;
    LineSettings line;
    double timeoutSeconds = 1.0;
    std::vector<int> slaves;
    double rateHz = 20.0;
};

// A command's answer: the HTTP status and the JSON body.
struct Answer {
    int status = 200;
    std::string body;
};

class Station {
public:
    Station(const StationSettings& settings, EventLog& events);
    // Stops the thread and closes the port.
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    void start();
    void stop();

    const std::vector<int>& slaves() const { return settings_.slaves; }
    const std::string& port() const { return settings_.port; }
    // "connected", "lost" or "back", and the failure that took the line.
    std::string lineState() const;

    // Each returns when the command has run (or was refused); a move's answer comes once the
    // motion has started, its outcome as a "settle" event when it settles.
    Answer move(const MoveRequest& request);
    Answer readRegisters(const RegisterRead& request);
    Answer writeRegister(const RegisterWrite& request);
    // Answers once the scan has started; its progress, what it finds and its end come as "scan"
    // events.
    Answer startScan(const ScanRequest& request);
    Answer stopScan();
    bool scanning() const;
    // The last scan's end event (null before any), for a page opened after it.
    std::string lastScan() const;

private:
    using Clock = std::chrono::steady_clock;
    using Work = std::function<Answer()>;

    // A motion followed until it settles.
    struct Settling {
        std::vector<std::size_t> controllers;  // indexes into servos_
        std::vector<SettleWatch> watches;
        Clock::time_point started;
    };

    // `changes`: a motion or a write, refused while another command or a motion is under way.
    Answer submit(Work work, bool changes);
    void run();
    void pollRound();
    void follow(std::size_t index, const std::optional<Status>& status);
    void settleEnded(bool timedOut);
    // The port closed for the scan's own buses, opened again after it.
    void runScan(const ScanRequest& request);
    std::size_t indexOf(int slave) const;
    // A failure as the console reports it: its text, with "line" when it took the line.
    Answer failed(const std::exception& error);
    void frameEvent(FrameDirection direction, const ModbusFrame& frame);
    void errorFrame(int slave, const std::string& text);
    void setLineState(const std::string& state, const std::string& detail);
    double millisecondsNow() const;

    const StationSettings settings_;
    EventLog& events_;
    const Clock::time_point started_;
    std::shared_ptr<Bus> bus_;
    std::vector<std::unique_ptr<Zentravo_p_rtu_Servo>> servos_;
    // Each controller's: one that keeps failing to answer is polled less often, by the library's
    // rule, so that it does not slow the charts of those that answer.
    std::vector<DeviceBackoff> backoffs_;
    // The line thread's own.
    std::unique_ptr<Recovery> recovery_;
    std::optional<Settling> settling_;
    std::optional<ScanRequest> scanQueued_;  // started by its command, run after the answer

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string lineState_ = "connecting";
    std::string lineDetail_;
    // The command waiting for the line thread, and whether one is under way (its motion too).
    Work queued_;
    std::optional<Answer> answer_;
    std::condition_variable answered_;
    std::condition_variable idle_;
    bool busy_ = false;            // a command queued or running
    bool motionUnderWay_ = false;  // a motion started and not yet settled
    bool stopping_ = false;
    bool scanning_ = false;
    std::unique_ptr<StopToken> scanStop_;  // the scan under way's
    std::string lastScan_ = "null";
    std::thread thread_;
};

}  // namespace zentravo::web
