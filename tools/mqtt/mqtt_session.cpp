/*
 * Keeps a connection to an MQTT broker on a thread of its own: run() connects, turns the library's
 * loop and, after a failure, tries again with a growing delay. The connection's callbacks run
 * inside that loop and leave what they learn in members for run() to act on. Other threads share
 * the atomics connected_, closing_ and stop_ with it and, under mutex_ and signalled by changed_,
 * the unacknowledged ids and socketClosed_. The calls go in order: construct, start(), publish(),
 * close(); the destructor ends the thread if close() has not.
 */
#include "mqtt_session.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "net/tcp_socket.h"
#include "socket_end.h"

namespace zentravo::mqtt {

namespace {

// How long one turn of the loop waits for the socket; publishing from other threads wakes it.
constexpr int kLoopMilliseconds = 100;

// MOSQ_ERR_ERRNO only points to errno, so the caller saves errno right after the library call,
// before another call can change it. The final full stop goes because the reason is set inside
// longer lines.
std::string reasonOf(int rc, int savedErrno)
{
    std::string reason = rc == MOSQ_ERR_ERRNO ? std::strerror(savedErrno) : mosquitto_strerror(rc);
    if (!reason.empty() && reason.back() == '.') {
        reason.pop_back();
    }
    return reason;
}

// OpenSSL's first queued error, for a set-up that failed.
std::string tlsError()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    // Drops what else is queued, or a later failure would be told with this one's leftovers.
    ERR_clear_error();
    return text;
}

// What a refused certificate says to its reader: whom to trust, or which broker it is for.
std::string certificateProblemOf(int error, const std::string& host)
{
    const std::string reason = X509_verify_cert_error_string(error);
    switch (error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the broker's certificate is not for " + host + " (" + reason + ")";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return "the broker's certificate is not from a CA it trusts (" + reason + ")";
    // Other causes, an expired certificate for one, are clear enough in OpenSSL's own words.
    default:
        return reason;
    }
}

}  // namespace

// Settings not named here, such as the keep-alive, keep the defaults of MqttSettings.
MqttSettings settingsFor(const Broker& broker, std::string caFile, std::string username,
                         std::optional<std::string> password)
{
    MqttSettings settings;
    settings.host = broker.host;
    settings.port = broker.port;
    settings.tls = broker.tls;
    settings.caFile = std::move(caFile);
    settings.username = std::move(username);
    settings.password = std::move(password);
    return settings;
}

void MqttSession::TlsContextFree::operator()(ssl_ctx_st* context) const
{
    SSL_CTX_free(context);
}

// The library's global set-up has to come before the first session and its clean-up after the last
// one, so this object must outlive them all.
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
    // The `true` asks for a clean session: the broker keeps no subscriptions from one connection
    // to the next, which is why onConnect makes them each time. `this` comes back to the callbacks
    // as `self`, so the session must stay at its address.
    client_ = mosquitto_new(clientId.c_str(), true, this);
    if (client_ == nullptr) {
        throw std::runtime_error("cannot make an MQTT client: " + std::string(std::strerror(errno)));
    }
    // A constructor that throws gets no destructor call, so the client has to be destroyed here
    // before the exception leaves.
    const auto check = [this](int rc, const char* what) {
        if (rc != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(client_);
            throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
        }
    };
    // This program runs the loop on its own thread and publishes from others.
    check(mosquitto_threaded_set(client_, true), "cannot set up the MQTT client");
    check(mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1), "cannot set up the MQTT client");
    // An empty topic means no last will. It has to be set before connecting, as the broker learns
    // of it in the connection request.
    if (!will.topic.empty()) {
        check(mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                 will.payload.data(), will.qos, will.retain),
              "cannot set the last will");
    }
    if (!settings.username.empty()) {
        check(mosquitto_username_pw_set(client_, settings.username.c_str(),
                                        settings.password ? settings.password->c_str() : nullptr),
              "cannot set the user name");
    }
    if (settings.tls) {
        try {
            setUpTls();
        } catch (const std::runtime_error&) {
            mosquitto_destroy(client_);
            throw;
        }
    }
    mosquitto_connect_callback_set(client_, &MqttSession::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttSession::onDisconnect);
    mosquitto_publish_callback_set(client_, &MqttSession::onPublish);
    mosquitto_message_callback_set(client_, &MqttSession::onMessage);
    mosquitto_log_callback_set(client_, &MqttSession::onLog);
}

// The session's own TLS context, so that a refused certificate can be told by its reason (the
// client library's error line says "certificate verify failed" for all of them); it checks the
// chain against the CA file and the certificate against the broker's host name or address.
void MqttSession::setUpTls()
{
    const std::string& caFile = settings_.caFile;
    if (!caFile.empty()) {
        // The file is tried here so that a missing or unreadable one is told by the system's
        // reason. If is_directory itself fails it returns false, and the open below finds the
        // problem.
        std::error_code error;
        if (std::filesystem::is_directory(caFile, error)) {
            throw std::runtime_error("cannot read the CA file " + caFile + ": " + std::strerror(EISDIR));
        }
        if (!std::ifstream(caFile).is_open()) {
            throw std::runtime_error("cannot read the CA file " + caFile + ": " + std::strerror(errno));
        }
    }
    tls_.reset(SSL_CTX_new(TLS_client_method()));
    if (!tls_) {
        throw std::runtime_error("cannot set up TLS: " + tlsError());
    }
    // Without SSL_VERIFY_PEER a client goes on with the handshake even when the certificate fails
    // its check.
    SSL_CTX_set_verify(tls_.get(), SSL_VERIFY_PEER, nullptr);
    // Either the file or the system's directory is given, not both: with --ca-file, the system's
    // certificates are not trusted in addition.
    if (SSL_CTX_load_verify_locations(tls_.get(), caFile.empty() ? nullptr : caFile.c_str(),
                                      caFile.empty() ? "/etc/ssl/certs" : nullptr) != 1) {
        throw std::runtime_error("cannot use the CA file " + caFile + ": " + tlsError());
    }
    X509_VERIFY_PARAM* check = SSL_CTX_get0_param(tls_.get());
    // An address is checked as one (the certificate's IP entries), anything else as a name.
    const bool address = X509_VERIFY_PARAM_set1_ip_asc(check, settings_.host.c_str()) == 1;
    // That the host is no address is an ordinary answer; anything it queued must not be told as
    // the reason of a later failure.
    ERR_clear_error();
    if (!address && X509_VERIFY_PARAM_set1_host(check, settings_.host.c_str(), 0) != 1) {
        throw std::runtime_error("cannot set up TLS for " + settings_.host + ": " + tlsError());
    }
    SSL_CTX_set_cert_verify_callback(tls_.get(), &MqttSession::verifyCertificate, this);
    // Without the library's defaults, which would replace this context's checks by its own.
    int rc = mosquitto_int_option(client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_void_option(client_, MOSQ_OPT_SSL_CTX, tls_.get());
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error(std::string("cannot set up TLS: ") + mosquitto_strerror(rc));
    }
}

// OpenSSL calls this in place of its own check of the chain, so it has to run that check itself
// and return the result unchanged. It adds only the reason, which waits in certificateProblem_ for
// noteCertificateProblem.
int MqttSession::verifyCertificate(x509_store_ctx_st* store, void* self)
{
    const int verified = X509_verify_cert(store);
    if (verified != 1) {
        auto& session = *static_cast<MqttSession*>(self);
        session.certificateProblem_ = certificateProblemOf(X509_STORE_CTX_get_error(store), session.settings_.host);
    }
    return verified;
}

// Tries a plain TCP connection with kConnectTimeout as its limit and notes a failure by the
// system's reason, or by connect's own text when there is no error number. run() makes no TLS
// attempt until this succeeds.
bool MqttSession::brokerReachable()
{
    net::Socket probe;
    unsigned long osError = 0;
    std::string detail;
    if (probe.connect(settings_.host, false, static_cast<std::uint16_t>(settings_.port),
                      static_cast<std::uint32_t>(kConnectTimeout.count()), osError, detail)) {
        return true;
    }
    note("cannot reach the broker: " + (osError != 0 ? std::strerror(static_cast<int>(osError)) : detail));
    return false;
}

// After close() the thread is already joined and only the client is left to free. Without close()
// no farewell and no DISCONNECT is sent, so the broker publishes the last will, if there is one.
MqttSession::~MqttSession()
{
    stop_.store(true);
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Comes after the join, as the loop uses the client. The TLS context given to the client is a
    // member and so is freed later than this.
    mosquitto_destroy(client_);
}

// To be called once: assigning to a std::thread that still runs ends the process. The message
// handler is called on this thread.
void MqttSession::start()
{
    thread_ = std::thread([this] { run(); });
}

bool MqttSession::publish(const Message& message)
{
    // connected_ turns true only after onConnect has handed over the subscriptions and the
    // greeting, so a QoS 0 message cannot overtake them. With a higher QoS the library's answer
    // decides. True means that the library took the message, not that it arrived.
    if (message.qos == 0 && !connected_.load()) {
        return false;
    }
    const int rc = mosquitto_publish(client_, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                     message.payload.data(), message.qos, message.retain);
    return rc == MOSQ_ERR_SUCCESS;
}

// Two waits share the deadline `until`: one for the farewell's acknowledgements, one for the
// socket's end after the DISCONNECT. Once it has passed, neither waits any longer, but the join
// still lets run() finish the step it is in. It must not be called from the message handler, which
// runs on the thread joined here.
void MqttSession::close(const std::vector<Message>& farewell, std::chrono::steady_clock::time_point until)
{
    if (!thread_.joinable()) {
        return;
    }
    // Held while publishing, so that onPublish cannot look for an id before it is inserted below;
    // the wait then lets go of it.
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
        changed_.wait_until(lock, until, [this] { return unacknowledged_.empty() || !connected_.load(); });
    }
    // Set before the disconnect, or run() would take the end of the socket for a lost connection
    // and connect again.
    closing_.store(true);
    if (connected_.load() && mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS) {
        changed_.wait_until(lock, until, [this] { return socketClosed_; });
    }
    lock.unlock();
    stop_.store(true);
    changed_.notify_all();
    thread_.join();
}

// Goes round in two states, with a socket and without. Each failure doubles retry_ up to
// kLastRetry, and onConnect sets it back, so the delay grows only over failures in a row.
void MqttSession::run()
{
    bool everTried = false;
    bool socketUp = false;
    while (!stop_.load()) {
        if (!socketUp) {
            // While closing, no new connection is made; the thread idles until close() sets stop_.
            if (closing_.load()) {
                pause(std::chrono::milliseconds(kLoopMilliseconds));
                continue;
            }
            if (settings_.tls && !brokerReachable()) {
                pause(retry_);
                retry_ = std::min(retry_ * 2, kLastRetry);
                continue;
            }
            // Cleared so that a failure that sets no errno is not told with an old one.
            errno = 0;
            tryStarted_ = std::chrono::steady_clock::now();
            tryTimedOut_ = false;
            const int rc = everTried ? mosquitto_reconnect_async(client_)
                                     : mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port,
                                                               settings_.keepAliveSeconds);
            const int savedErrno = errno;
            everTried = true;
            if (rc != MOSQ_ERR_SUCCESS) {
                if (!noteCertificateProblem()) {
                    note("cannot reach the broker: " +
                         (rc == MOSQ_ERR_EAI ? "cannot look up " + settings_.host : reasonOf(rc, savedErrno)));
                }
                pause(retry_);
                retry_ = std::min(retry_ * 2, kLastRetry);
                continue;
            }
            {
                // Reset for the new socket, or close() would take the end of an earlier one for
                // the end of this one.
                const std::lock_guard<std::mutex> lock(mutex_);
                socketClosed_ = false;
            }
            socketUp = true;
        }
        // The time runs until the broker's acknowledgement, not just until TCP is up, so a peer
        // that accepts the connection and then stays silent is caught too. tryTimedOut_ makes this
        // happen once per try.
        if (!acknowledged_ && !tryTimedOut_ && std::chrono::steady_clock::now() - tryStarted_ >= kConnectTimeout) {
            // The library would wait out the keep-alive; the end of the socket ends its wait.
            tryTimedOut_ = true;
            endConnection(mosquitto_socket(client_));
        }
        errno = 0;
        // The callbacks run in here on this thread, which is why acknowledged_, refusal_, retry_
        // and certificateProblem_ need no lock.
        const int rc = mosquitto_loop(client_, kLoopMilliseconds, 1);
        const int savedErrno = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            // Read before it is cleared, to tell a lost connection from one never made.
            // onDisconnect clears connected_ but leaves this flag alone, so it still holds the
            // answer.
            const bool wasConnected = acknowledged_;
            acknowledged_ = false;
            connected_.store(false);
            socketUp = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                socketClosed_ = true;
            }
            changed_.notify_all();
            // The end is expected here and gets neither a message nor a delay.
            if (closing_.load()) {
                continue;
            }
            // The most telling reason goes first: the broker's refusal, then the certificate, then
            // the time limit, and last the library's error.
            if (!refusal_.empty()) {
                note("the broker refused the connection: " + refusal_);
                refusal_.clear();
            } else if (!noteCertificateProblem()) {
                if (tryTimedOut_ && !wasConnected) {
                    note("cannot reach the broker: no answer within " +
                             std::to_string(kConnectTimeout.count() / 1000) + " s of connecting",
                         false);
                } else {
                    note((wasConnected ? "connection to the broker lost: " : "cannot reach the broker: ") +
                         reasonOf(rc, savedErrno));
                }
            }
            pause(retry_);
            retry_ = std::min(retry_ * 2, kLastRetry);
        }
    }
}

void MqttSession::note(const std::string& problem, bool withLibraryError)
{
    // The library's own error line may say more (OpenSSL's reason for a TLS failure).
    std::string detail;
    {
        // Taken out even when it is not shown, so that it cannot be attached to a later problem.
        const std::lock_guard<std::mutex> lock(libraryErrorMutex_);
        detail.swap(libraryError_);
    }
    if (!withLibraryError) {
        detail.clear();
    }
    const std::string said = detail.empty() ? problem : problem + " (" + detail + ")";
    // A problem that repeats with each retry is logged once. onConnect clears lastProblem_, so the
    // same problem is told again after a connection in between.
    if (said != lastProblem_) {
        lastProblem_ = said;
        log_(said + "; retrying with a backoff up to 10 s");
    }
}

bool MqttSession::noteCertificateProblem()
{
    if (certificateProblem_.empty()) {
        return false;
    }
    note("cannot reach the broker: certificate verify failed: " + certificateProblem_, false);
    certificateProblem_.clear();
    return true;
}

// False when stop_ ended the wait early. Other notifications on changed_, such as an
// acknowledgement, do not shorten the delay, as the condition looks at stop_ alone.
bool MqttSession::pause(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mutex_);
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
    for (const std::string& topic : session.subscriptions_) {
        mosquitto_subscribe(session.client_, nullptr, topic.c_str(), 1);
    }
    for (const Message& message : session.greeting_) {
        mosquitto_publish(session.client_, nullptr, message.topic.c_str(), static_cast<int>(message.payload.size()),
                          message.payload.data(), message.qos, message.retain);
    }
    // Last of the steps other threads can see: from here on publish() accepts QoS 0 messages and
    // close() sends its farewell.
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
        session.socketClosed_ = true;
    }
    // Wakes close() from either wait: with the connection gone, no acknowledgement can be
    // expected.
    session.changed_.notify_all();
}

void MqttSession::onPublish(mosquitto*, void* self, int mid)
{
    auto& session = *static_cast<MqttSession*>(self);
    {
        const std::lock_guard<std::mutex> lock(session.mutex_);
        // Ids that close() does not wait for, such as the greeting's, come here too; erasing one
        // that is not in the set does nothing.
        session.unacknowledged_.erase(mid);
    }
    session.changed_.notify_all();
}

void MqttSession::onLog(mosquitto*, void* self, int level, const char* text)
{
    if (level == MOSQ_LOG_ERR && text != nullptr) {
        auto& session = *static_cast<MqttSession*>(self);
        // Not mutex_: close() holds that one while it calls the library, and a line logged within
        // such a call would lock it a second time on the same thread.
        const std::lock_guard<std::mutex> lock(session.libraryErrorMutex_);
        session.libraryError_ = text;
    }
}

void MqttSession::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto& session = *static_cast<MqttSession*>(self);
    // The payload is copied by its length, as it may hold NUL bytes and the library frees it after
    // the callback. The loop stands still until the handler returns, so a slow handler holds up
    // acknowledgements and keep-alives.
    session.handler_(message->topic,
                     std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
                     message->retain);
}

}  // namespace zentravo::mqtt
