#pragma once
// One line (a serial port or a gateway's TCP connection) and the controllers on it, polled by a
// thread of its own, so a slow or failed line holds up no other. Commands for its controllers
// are queued to that thread and run between polls, never racing one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Zentravo_p_rtu_Servo.h"
#include "messages.h"
#include "mqtt_session.h"
#include "options.h"
#include "zentravo/recovery.h"

namespace zentravo::bridge {

class Line;

struct Controller {
    ControllerEntry entry;
    std::string statusTopic;
    std::string onlineTopic;
    std::string commandTopic;
    std::string resultTopic;
    std::unique_ptr<Zentravo_p_rtu_Servo> servo;
    std::unique_ptr<mqtt::MqttSession> session;
    CommandRecord record;
    Line* line = nullptr;
    // The line thread's: the target loaded (read from the controller after a connect), and the
    // last poll's error, so a change is logged once.
    std::optional<std::int32_t> target;
    std::string lastError;
    // The line thread's: when to poll it again while it keeps failing, and its last failure,
    // which the rounds it is skipped in repeat.
    DeviceBackoff backoff;
    std::string failure;
    std::uint8_t failureException = 0;

    // Records a command's answer under its id and publishes it at QoS 1, which the client library
    // keeps for the next connection while the broker is away.
    void answer(const std::optional<std::string>& id, bool ok, const std::string& error,
                std::uint8_t exception = 0);
};

struct Job {
    Controller* controller = nullptr;  // answered on its result topic
    MoveCommand command;
    std::vector<Controller*> together;  // empty: this controller alone
};

class Line {
public:
    using Log = std::function<void(const std::string& line)>;

    Line(const std::string& port, int baud, double timeoutSeconds, double rateHz, Log log);
    // Stops the thread and closes the port.
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    const std::shared_ptr<Bus>& bus() const { return bus_; }
    const std::string& port() const { return port_; }
    // Before start.
    void add(Controller& controller);
    void start();
    // Ends the thread after the transaction in progress, answers the commands still queued
    // (not executed) and closes the port.
    void stop();
    // Queues the command, or answers it at once when the line is stopping or has kMaxQueued
    // commands waiting (a flood would otherwise grow without bound on a slow line).
    void submit(Job job);
    static constexpr std::size_t kMaxQueued = 256;

private:
    using Clock = std::chrono::steady_clock;

    void run();
    void pollRound();
    void poll(Controller& c);
    // Runs the queued commands; false when the line was stopped.
    bool runQueued();
    void execute(const Job& job);
    // `exception`: the slave's code when it answered with a Modbus exception, else 0. `own`:
    // the controller's failure, which says its backoff, not the line's.
    void publishError(Controller& c, const std::string& error, std::uint8_t exception, bool own);
    // A failed transaction with the controller: counted for its backoff, logged once it starts.
    void failed(Controller& c, const Error& error);
    // The line's recovery: no retries, and the log's lines when it is lost and back.
    RecoveryOptions recoveryOptions();

    const std::string port_;
    const std::shared_ptr<Bus> bus_;
    const Clock::duration period_;
    const DeviceBackoffOptions backoffOptions_;
    const Log log_;
    std::vector<Controller*> controllers_;
    std::string lineProblem_;  // the line thread's: logged once until the line is back
    // The line thread's; it decides when a failure took the line and when to open it again.
    Recovery recovery_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zentravo::bridge
