#pragma once
// One MQTT connection to the broker, kept up by a thread of its own: connects, and after a
// refusal or a lost connection retries with a backoff doubling from 0.5 s to 10 s, subscribing
// and publishing its greeting again each time. Publishing never waits for the broker. Each try
// has kConnectTimeout to get the broker's answer; with TLS, the TCP connection is tried first
// on its own, so that a broker that is down is told as such at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker_options.h"

struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace zentravo::mqtt {

// libmosquitto's global set-up, for the life of the program.
class MqttLibrary {
public:
    MqttLibrary();
    ~MqttLibrary();
    MqttLibrary(const MqttLibrary&) = delete;
    MqttLibrary& operator=(const MqttLibrary&) = delete;
};

struct MqttSettings {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string caFile;  // empty with tls: the system's certificates
    std::string username;
    std::optional<std::string> password;
    int keepAliveSeconds = 10;
};

// The settings of a session with `broker` as its options named it, and those credentials.
MqttSettings settingsFor(const Broker& broker, std::string caFile, std::string username,
                         std::optional<std::string> password);

struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

class MqttSession {
public:
    using Handler = std::function<void(const std::string& topic, const std::string& payload, bool retained)>;
    using Log = std::function<void(const std::string& line)>;

    static constexpr std::chrono::milliseconds kFirstRetry{500};
    static constexpr std::chrono::milliseconds kLastRetry{10000};
    static constexpr std::chrono::milliseconds kConnectTimeout{5000};

    // `will` goes out from the broker when this connection dies unclosed (none when its topic
    // is empty); `greeting` is published on every connect, after subscribing to `subscriptions`
    // (QoS 1). `onMessage` runs on the session's thread. Throws std::runtime_error when the
    // client cannot be set up.
    MqttSession(const std::string& clientId, const MqttSettings& settings, Message will,
                std::vector<std::string> subscriptions, std::vector<Message> greeting, Handler onMessage, Log log);
    // Ends the thread without a farewell: the broker then sends the will.
    ~MqttSession();
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    void start();
    bool connected() const { return connected_.load(); }
    // Hands the message to the client library. While not connected, QoS 0 is dropped (false);
    // QoS 1 stays queued in the library for the next connection.
    bool publish(const Message& message);

    // Publishes `farewell` (when connected), waits until the broker has taken it or `until`,
    // disconnects cleanly and ends the thread.
    void close(const std::vector<Message>& farewell, std::chrono::steady_clock::time_point until);

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* text);
    static int verifyCertificate(x509_store_ctx_st* store, void* self);

    struct TlsContextFree {
        void operator()(ssl_ctx_st* context) const;
    };
    void setUpTls();
    // With TLS: whether a TCP connection to the broker can be made now; else logs why not.
    bool brokerReachable();

    void run();
    // Logs a problem once, until the next connect; with the library's last error line when it
    // has one and `withLibraryError`.
    void note(const std::string& problem, bool withLibraryError = true);
    // Logs why the broker's certificate was refused, when it was on this try.
    bool noteCertificateProblem();
    // False when stopped meanwhile.
    bool pause(std::chrono::milliseconds delay);

    mosquitto* client_ = nullptr;
    std::unique_ptr<ssl_ctx_st, TlsContextFree> tls_;
    const MqttSettings settings_;
    const std::vector<std::string> subscriptions_;
    const std::vector<Message> greeting_;
    const Handler handler_;
    const Log log_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> stop_{false};
    std::chrono::milliseconds retry_ = kFirstRetry;  // the session thread's
    std::string lastProblem_;                          // the session thread's
    bool acknowledged_ = false;  // the session thread's: the broker took this socket's connect
    std::string refusal_;        // the session thread's: why the broker refused this connect
    std::string certificateProblem_;  // the session thread's: why this connect's certificate was refused
    std::chrono::steady_clock::time_point tryStarted_;  // the session thread's
    bool tryTimedOut_ = false;                          // the session thread's
    // The library's last error line; it may log from any thread that calls it.
    std::mutex libraryErrorMutex_;
    std::string libraryError_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int> unacknowledged_;  // farewell messages the broker has not taken yet
    bool socketClosed_ = false;
    std::thread thread_;
};

}  // namespace zentravo::mqtt
