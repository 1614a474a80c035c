/*
 * Keeps one MQTT client connected to the broker from a thread of its own, which connects, turns
 * the library's loop and, after a failure, tries again with a growing wait. The connection
 * callbacks run inside that loop and set the state that publish and close read from other threads.
 * mutex_ guards socketClosed_ and unacknowledged_, and changed_ wakes those waiting on them. start
 * is called once; close ends the session with a farewell, the destructor without one.
 */
#include "mqtt_session.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zentravo::bridge {

namespace {

// How long one turn of the loop waits for the socket; publishing from other threads wakes it.
constexpr int kLoopMilliseconds = 100;

// MOSQ_ERR_ERRNO means that the reason is in errno, which the caller saved before another call
// could change it. The final full stop is cut because the log goes on after the text.
std::string reasonOf(int rc, int savedErrno)
{
    std::string reason = rc == MOSQ_ERR_ERRNO ? std::strerror(savedErrno) : mosquitto_strerror(rc);
    if (!reason.empty() && reason.back() == '.') {
        reason.pop_back();
    }
    return reason;
}

}  // namespace

// One object for the whole program: it has to be made before the first session and outlive the
// last.
MqttLibrary::MqttLibrary()
{
    mosquitto_lib_init();
}

MqttLibrary::~MqttLibrary()
{
    mosquitto_lib_cleanup();
}

MqttSession::MqttSession(const std::string& clientId, const MqttSettings& settings, Message will,
                         std::vector<std::string> subscriptions, std::vector<Message> greeting, Handler onMessage,
                         Log log)
    : settings_(settings), subscriptions_(std::move(subscriptions)), greeting_(std::move(greeting)),
      handler_(std::move(onMessage)), log_(std::move(log))
{
    // `true` asks for a clean session: the broker forgets the subscriptions when the connection
    // ends, so onConnect makes them each time. `this` is what the callbacks get back as `self`.
    client_ = mosquitto_new(clientId.c_str(), true, this);
    if (client_ == nullptr) {
        throw std::runtime_error("cannot make an MQTT client: " + std::string(std::strerror(errno)));
    }
    // A constructor that throws does not run the destructor, so the client has to be destroyed
    // here.
    const auto check = [this](int rc, const char* what) {
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(client_);
            throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
        }
    };
    // This program runs the loop on its own thread and publishes from others.
    check(mosquitto_threaded_set(client_, true), "cannot set up the MQTT client");
    // Small packets go out at once instead of being held back to be joined with later ones.
    check(mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1), "cannot set up the MQTT client");
    // The will travels in the connect packet, so it has to be set before the first connection.
    check(mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(),
                             will.qos, will.retain),
          "cannot set the last will");
    if (!settings.username.empty()) {
        check(mosquitto_username_pw_set(client_, settings.username.c_str(),
                                        settings.password ? settings.password->c_str() : nullptr),
              "cannot set the user name");
    }
    if (settings.tls) {
        // The file is opened here only to learn why it cannot be read. The reason is copied before
        // mosquitto_destroy, which may change errno.
        if (!settings.caFile.empty() && !std::ifstream(settings.caFile).is_open()) {
            const std::string why = std::strerror(errno);
            mosquitto_destroy(client_);
            throw std::runtime_error("cannot read the CA file " + settings.caFile + ": " + why);
        }
        // Without a CA file, the system's certificate directory is used instead.
        check(mosquitto_tls_set(client_, settings.caFile.empty() ? nullptr : settings.caFile.c_str(),
                                settings.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr),
              ("cannot use the CA file " + settings.caFile).c_str());
    }
    mosquitto_connect_callback_set(client_, &MqttSession::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttSession::onDisconnect);
    mosquitto_publish_callback_set(client_, &MqttSession::onPublish);
    mosquitto_message_callback_set(client_, &MqttSession::onMessage);
    mosquitto_log_callback_set(client_, &MqttSession::onLog);
}

// If close() was not called, no disconnect packet is sent, and a connected broker publishes the
// last will. The client is destroyed only after the join, as the loop uses it until then.
MqttSession::~MqttSession()
{
    stop_.store(true);
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    mosquitto_destroy(client_);
}

void MqttSession::start()
{
    thread_ = std::thread([this] { run(); });
}

bool MqttSession::publish(const Message& message)
{
    // A QoS 0 message is dropped while there is no connection; higher ones go to the library in
    // either case. True means that the library took the message, not that the broker has it.
    if (message.qos == 0 && !connected_.load()) {
        return false;
    }
    const int rc = mosquitto_publish(client_, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                     message.payload.data(), message.qos, message.retain);
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttSession::close(const std::vector<Message>& farewell, std::chrono::steady_clock::time_point until)
{
    // Never started, or closed already: there is no thread to end.
    if (!thread_.joinable()) {
        return;
    }
    // Held from publishing to noting the id: onPublish needs the same mutex, so an acknowledgement
    // cannot be handled before its id is in the set.
    std::unique_lock<std::mutex> lock(mutex_);
    if (connected_.load()) {
        for (const Message& message : farewell) {
            int mid = 0;
            if (mosquitto_publish(client_, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                  message.payload.data(), message.qos, message.retain) == MOSQ_ERR_SUCCESS &&
                message.qos > 0) {
                unacknowledged_.insert(mid);
            }
        }
        // The wait gives up the mutex, which lets onPublish remove the ids. A lost connection ends
        // it too, since no acknowledgement would come.
        changed_.wait_until(lock, until, [this] { return unacknowledged_.empty() || !connected_.load(); });
    }
    // Set before disconnecting, so that run does not connect again when the socket closes.
    closing_.store(true);
    // A clean disconnect makes the broker discard the last will. Both waits share the one
    // deadline.
    if (connected_.load() && mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS) {
        changed_.wait_until(lock, until, [this] { return socketClosed_; });
    }
    // run takes this mutex on its way out, so joining with it held could wait for ever.
    lock.unlock();
    stop_.store(true);
    changed_.notify_all();
    thread_.join();
}

void MqttSession::run()
{
    bool everTried = false;
    bool socketUp = false;
    while (!stop_.load()) {
        if (!socketUp) {
            // While closing, no new connection is made; the thread idles until stop_ is set.
            if (closing_.load()) {
                pause(std::chrono::milliseconds(kLoopMilliseconds));
                continue;
            }
            // Cleared so that the value saved below comes from this call and not from an earlier
            // one.
            errno = 0;
            // The first attempt gives the library the host, port and keep-alive; later ones reuse
            // them.
            const int rc = everTried ? mosquitto_reconnect_async(client_)
                                     : mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                                                               settings_.keepAliveSeconds);
            const int savedErrno = errno;
            everTried = true;
            if (rc != MOSQ_ERR_SUCCESS) {
                note("cannot reach the broker: " +
                     (rc == MOSQ_ERR_EAI ? "cannot look up " + settings_.host : reasonOf(rc, savedErrno)));
                pause(retry_);
                // The wait doubles up to kLastRetry; onConnect sets it back once the broker
                // accepts.
                retry_ = std::min(retry_ * 2, kLastRetry);
                continue;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                socketClosed_ = false;
            }
            socketUp = true;
        }
        errno = 0;
        const int rc = mosquitto_loop(client_, kLoopMilliseconds, 1);
        const int savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            // connected_ cannot tell this, because onDisconnect may have cleared it within the
            // loop call; acknowledged_ is changed only on this thread.
            const bool wasConnected = acknowledged_;
            acknowledged_ = false;
            connected_.store(false);
            socketUp = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                socketClosed_ = true;
            }
            changed_.notify_all();
            // The end of the connection was asked for, so it is neither logged nor retried.
            if (closing_.load()) {
                continue;
            }
            if (!refusal_.empty()) {
                note("the broker refused the connection: " + refusal_);
                refusal_.clear();
            } else {
                note((wasConnected ? "connection to the broker lost: " : "cannot reach the broker: ") +
                     reasonOf(rc, savedErrno));
            }
            pause(retry_);
            retry_ = std::min(retry_ * 2, kLastRetry);
        }
    }
}

void MqttSession::note(const std::string& problem)
{
    // The library's own error line says more (OpenSSL's reason for a TLS failure).
    std::string detail;
    {
        // Taken and cleared together, so an old library error is not attached to a later problem.
        const std::lock_guard<std::mutex> lock(libraryErrorMutex_);
        detail.swap(libraryError_);
    }
    const std::string said = detail.empty() ? problem : problem + " (" + detail + ")";
    // Repeated attempts with the same result are logged once. onConnect clears lastProblem_, so a
    // failure after a good connection is logged again.
    if (said != lastProblem_) {
        lastProblem_ = said;
        log_(said + "; retrying with a backoff up to 10 s");
    }
}

bool MqttSession::pause(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Only stop_ ends the pause early; changed_ is also notified for other reasons, and those let
    // it go on. False means stopping.
    return !changed_.wait_for(lock, delay, [this] { return stop_.load(); });
}

void MqttSession::onConnect(mosquitto*, void* self, int rc)
{
    auto& session = *static_cast<MqttSession*>(self);
    if (rc != 0) {
        // The loop fails next; the refusal is what to tell, not that failure.
        session.refusal_ = mosquitto_connack_string(rc);
        if (!session.refusal_.empty() && session.refusal_.back() == '.') {
            session.refusal_.pop_back();
        }
        return;
    }
    // Done on every connection, as the clean session keeps no subscriptions.
    for (const std::string& topic : session.subscriptions_) {
        mosquitto_subscribe(session.client_, nullptr, topic.c_str(), 1);
    }
    for (const Message& message : session.greeting_) {
        mosquitto_publish(session.client_, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                          message.payload.data(), message.qos, message.retain);
    }
    // Set after the greeting is handed over, so no QoS 0 message from another thread gets ahead of
    // it.
    session.connected_.store(true);
    session.acknowledged_ = true;
    session.retry_ = kFirstRetry;
    session.lastProblem_.clear();
    session.log_("connected to the broker");
}

void MqttSession::onDisconnect(mosquitto*, void* self, int)
{
    auto& session = *static_cast<MqttSession*>(self);
    session.connected_.store(false);
    {
        const std::lock_guard<std::mutex> lock(session.mutex_);
        // Lets close finish: it may be waiting for the socket to close or for acknowledgements
        // that will not come.
        session.socketClosed_ = true;
    }
    session.changed_.notify_all();
}

void MqttSession::onPublish(mosquitto*, void* self, int mid)
{
    auto& session = *static_cast<MqttSession*>(self);
    {
        const std::lock_guard<std::mutex> lock(session.mutex_);
        // Only close adds ids to the set; for other messages this removes nothing.
        session.unacknowledged_.erase(mid);
    }
    session.changed_.notify_all();
}

void MqttSession::onLog(mosquitto*, void* self, int level, const char* text)
{
    if (level == MOSQ_LOG_ERR && text != nullptr) {
        auto& session = *static_cast<MqttSession*>(self);
        // A mutex of its own, because the library may log during a call that close makes while
        // holding mutex_.
        const std::lock_guard<std::mutex> lock(session.libraryErrorMutex_);
        session.libraryError_ = text;
    }
}

// Runs on the loop's thread, so a slow handler holds up the connection. The payload is copied by
// its length, since the library frees the message after the callback and the bytes need not end in
// a zero.
void MqttSession::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto& session = *static_cast<MqttSession*>(self);
    session.handler_(message->topic,
                     std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
                     message->retain);
}

}  // namespace zentravo::bridge
