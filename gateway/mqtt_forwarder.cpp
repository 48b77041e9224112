#include "mqtt_forwarder.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "log.h"

namespace tavoro::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kHousekeeping = milliseconds(1000);
// The client pings a keep-alive after the broker last said anything, and a
// broker answers at once: silent for one and a half keep-alives (the bound
// MQTT sets the broker for its clients), the link is taken for dead.
milliseconds brokerSilenceLimit(int keepaliveSeconds) { return milliseconds(keepaliveSeconds * 1500); }
// The loop goes round at least this often, idle or not: the watchdog
// (Gateway::mqttThreadAlive) watches it.
constexpr auto kIdleTurn = milliseconds(200);
constexpr size_t kMaxHeldReplies = 1000;
// Commands handled per pass of the loop, and held for the next passes at
// most. A reader takes 16 waiting commands and refusals go out at 200/s, so
// a burst beyond these would only be refused unanswered; letting it go
// before it is parsed keeps a flood from taking the thread from the reads.
constexpr size_t kCommandsPerPass = 8;
constexpr size_t kMaxHeldCommands = 256;

void initialiseLibrary() {
    // Several forwarders may be built in one process, while the library's global setup is to be
    // done once and not concurrently.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string clientError(int rc) {
    // errno is only meaningful right after the failed call, so call this before anything else that
    // may change it.
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// Every address of `host` (a name, or an address written out), numeric, in
// the resolver's order.
Result<std::vector<std::string>> lookUp(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (error != 0)
        return Outcome::failure("cannot look up " + host + ": " +
                                (error == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(error)));
    std::vector<std::string> addresses;
    for (const addrinfo* each = found; each; each = each->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(each->ai_addr, each->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.push_back(text);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) return Outcome::failure("cannot look up " + host + ": no address");
    return addresses;
}

// Why the socket of a connection whose session is not up has ended, or
// nothing while it has not. The client tells a failed connect by itself
// only without TLS; with TLS its handshake takes the socket's error and
// waits, its socket hung up, for the CONNACK time-out.
std::optional<std::string> endedConnect(int fd) {
    if (fd < 0) return std::string("the connection was closed");
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) return std::strerror(error);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 && errno == ENOTCONN)
        return std::string("the connection was refused or reset");
    return std::nullopt;
}

// How long the loop waits for a lookup between its other work.
constexpr auto kLookupPoll = milliseconds(20);

}  // namespace

MqttForwarder::MqttForwarder(Options options, DiskQueue& queue, const EventHub* events, CommandHandler onCommand)
    : m_options(std::move(options)),
      m_queue(queue),
      m_events(events),
      m_onCommand(std::move(onCommand)),
      m_backoff(m_options.reconnectMin, m_options.reconnectMax) {
    initialiseLibrary();
    // Non-blocking, because drainWake() reads until a read fails and would otherwise hang on an
    // empty counter.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MqttForwarder::~MqttForwarder() {
    // A deadline of now gives the backlog no more time, but the final statuses still get their
    // short grace period.
    if (m_thread.joinable()) shutdown(Clock::now());
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void MqttForwarder::start() {
    m_lastTurnNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "gateway-mqtt");  // for top -H and perf
        run();
    });
}

void MqttForwarder::wake() {
    // Wakes are merged: a hundred appends before the thread next drains cost one write, not a
    // hundred.
    if (m_wakePending.exchange(true)) return;
    const uint64_t one = 1;
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
        // The counter is saturated: the thread is awake anyway.
    }
}

void MqttForwarder::drainWake() {
    // Emptied first, then open for the next wake: the other way round, a
    // wake between the two would be emptied with the flag still set, and
    // every wake after it skipped until the poll timed out.
    uint64_t value = 0;
    while (::read(m_wakeFd, &value, sizeof value) > 0) {
    }
    m_wakePending.store(false);
}

// Keeps only the latest payload per topic, so several changes while offline become one message.
// The payload stays in m_retained after sending because a new connection sends them all again.
void MqttForwarder::setRetained(const std::string& topic, std::string payload) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_retained[topic] = std::move(payload);
        m_retainedDirty[topic] = true;
    }
    wake();
}

void MqttForwarder::sendReply(const std::string& topic, std::string payload, std::string responseTopic,
                              std::string correlation) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With the broker away replies would pile up; at 1000 the oldest makes room for the
        // newest.
        if (m_replies.size() >= kMaxHeldReplies) m_replies.pop_front();
        m_replies.push_back(Reply{topic, std::move(payload), std::move(responseTopic), std::move(correlation)});
    }
    wake();
}

// Each counter is read on its own, so the values may be a moment apart from one another.
ForwarderCounts MqttForwarder::counts() const {
    ForwarderCounts counts;
    counts.connected = m_connected.load();
    counts.connects = m_connects.load();
    counts.publishedMessages = m_publishedMessages.load();
    counts.publishedReads = m_publishedReads.load();
    counts.rejectedReads = m_rejectedReads.load();
    counts.inflight = m_inflightCount.load();
    return counts;
}

std::string MqttForwarder::lastError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

void MqttForwarder::setError(const std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastError = error;
}

// Ends the thread and returns whether the queue was empty when it stopped. A second call finds
// nothing to join and returns the same answer.
bool MqttForwarder::shutdown(Clock::time_point deadline) {
    if (!m_thread.joinable()) return m_delivered;
    // Written before the flag: the thread reads the deadline only after it has seen m_stopping.
    m_deadline = deadline;
    m_stopping.store(true);
    const uint64_t one = 1;
    // Writes directly rather than through wake(), which would skip the write if a wake were
    // already pending.
    if (::write(m_wakeFd, &one, sizeof one) < 0) {
    }
    m_thread.join();
    return m_delivered;
}

// Limits the wait to 0 to 1000 ms: 150 ms left gives 150, 5 s left gives 1000, and a time already
// past gives 0, so poll returns at once.
int MqttForwarder::waitMs(Clock::time_point until) const {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left, kHousekeeping.count())));
}

std::string MqttForwarder::brokerError(const std::string& cause) const {
    if (m_address.empty() || m_address == m_options.mqtt.host) return m_options.mqtt.url + ": " + cause;
    const bool ipv6 = m_address.find(':') != std::string::npos;
    return m_options.mqtt.url + ": " + (ipv6 ? "[" + m_address + "]" : m_address) + ": " + cause;
}

std::string MqttForwarder::connectCause(const std::string& clientCause) const {
    if (!m_options.tls || m_sessionUp) return clientCause;
    const std::string refusal = m_options.tls->refusal();
    if (!refusal.empty()) return "TLS: " + refusal;
    if (!m_tlsErrors.empty()) return clientCause + " (TLS: " + m_tlsErrors + ")";
    // Under TLS 1.3 a broker refuses a client certificate (or its absence)
    // after the handshake, and the alert saying so is often lost with the
    // connection it ends.
    if (clientCause == std::strerror(EPROTO) || clientCause == mosquitto_strerror(MOSQ_ERR_CONN_LOST))
        return clientCause + " (the broker ended the TLS connection before it accepted the client; " +
               (m_options.mqtt.tls.certFile.empty()
                    ? "a broker that requires a client certificate does that, and mqtt.cert_file is not set)"
                    : "a broker that refuses the client certificate does that)");
    return clientCause;
}

bool MqttForwarder::connect() {
    if (m_nextAddress >= m_addresses.size()) {
        // A new round: the host is looked up again, so that a broker that
        // moved is found at its new address.
        if (!m_lookup.valid()) {
            std::packaged_task<Addresses()> lookup(
                [resolve = m_options.resolve ? m_options.resolve : lookUp, host = m_options.mqtt.host,
                 port = m_options.mqtt.port] { return resolve(host, port); });
            m_lookup = lookup.get_future();
            std::thread(std::move(lookup)).detach();
        }
        if (m_lookup.wait_for(milliseconds(0)) != std::future_status::ready) {
            m_nextAttempt = Clock::now() + kLookupPoll;
            return false;
        }
        Addresses found = m_lookup.get();
        m_addresses.clear();
        m_nextAddress = 0;
        m_roundErrors.clear();
        m_address.clear();
        if (!found) {
            disconnect(m_options.mqtt.url + ": " + found.error());
            return false;
        }
        m_addresses = std::move(found.value());
    }
    m_address = m_addresses[m_nextAddress++];
    m_tlsErrors.clear();
    m_client = mosquitto_new(m_options.mqtt.clientId.c_str(), true, this);
    if (!m_client) {
        disconnect("cannot create an MQTT client: " + std::string(std::strerror(errno)));
        return false;
    }
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, m_options.mqtt.protocolVersion);
    mosquitto_int_option(m_client, MOSQ_OPT_TCP_NODELAY, 1);
    // The client sends as many as the window holds (MQTT 5: unless the
    // broker's receive maximum is lower, which then is the window).
    mosquitto_int_option(m_client, MOSQ_OPT_SEND_MAXIMUM, m_options.mqtt.maxInflight);
    m_window = static_cast<size_t>(m_options.mqtt.maxInflight);
    if (m_options.tls) {
        // The gateway's own context, as it is: the client adds nothing to it.
        mosquitto_int_option(m_client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        mosquitto_void_option(m_client, MOSQ_OPT_SSL_CTX, m_options.tls->context());
        m_options.tls->beginHandshake();
        mosquitto_log_callback_set(m_client, &MqttForwarder::onLog);
    }
    const std::string offline = "offline";
    mosquitto_will_set(m_client, m_options.topics.gatewayStatus().c_str(), static_cast<int>(offline.size()),
                       offline.data(), 1, true);
    if (!m_options.mqtt.username.empty())
        mosquitto_username_pw_set(m_client, m_options.mqtt.username.c_str(),
                                  m_options.password.empty() ? nullptr : m_options.password.c_str());
    mosquitto_connect_v5_callback_set(m_client, &MqttForwarder::onConnect);
    mosquitto_disconnect_v5_callback_set(m_client, &MqttForwarder::onDisconnect);
    mosquitto_publish_v5_callback_set(m_client, &MqttForwarder::onPublish);
    mosquitto_message_v5_callback_set(m_client, &MqttForwarder::onMessage);
    m_connectStarted = Clock::now();
    m_lastHeard = m_connectStarted;
    const int rc = mosquitto_connect_bind_async(m_client, m_address.c_str(), m_options.mqtt.port,
                                                m_options.mqtt.keepaliveSeconds, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        disconnect(brokerError(connectCause(clientError(rc))));
        return false;
    }
    return true;
}

void MqttForwarder::disconnect(const std::string& reason) {
    if (m_client) {
        mosquitto_destroy(m_client);
        m_client = nullptr;
    }
    const bool wasUp = m_sessionUp;
    m_sessionUp = false;
    m_lost = false;
    m_connected.store(false);
    m_inflight.clear();
    m_serialOfMid.clear();
    m_inflightCount.store(0);
    m_inbound.clear();
    m_queue.rewind();
    if (!wasUp && m_nextAddress < m_addresses.size()) {
        // The host's next address is tried at once; the round's causes are
        // told together when none of them took the connection.
        m_roundErrors += (m_roundErrors.empty() ? "" : "; ") + reason;
        m_nextAttempt = Clock::now();
        return;
    }
    const std::string told = m_roundErrors.empty() || wasUp ? reason : m_roundErrors + "; " + reason;
    m_roundErrors.clear();
    m_nextAddress = m_addresses.size();  // the next attempt looks the host up again
    setError(told);
    if (wasUp) {
        logWarning("broker connection lost: %s", told.c_str());
        if (m_events) m_events->publish(BrokerStateChanged{false, told});
    }
    const auto delay = m_backoff.next();
    // A cause is told once while it lasts, the retries failing for it again
    // at debug level. The callbacks set the error before this runs: the
    // line logged last is what a cause is compared with.
    if (!wasUp && told != m_told) {
        logWarning("cannot connect to the broker: %s", told.c_str());
    } else if (!wasUp) {
        logDebug("broker connect attempt failed: %s; the next in %lld ms", told.c_str(),
                 static_cast<long long>(delay.count()));
    }
    m_told = wasUp ? std::string() : told;
    m_nextAttempt = Clock::now() + delay;
}

void MqttForwarder::run() {
    // The queue's writer wakes this thread for what it has just written.
    m_queue.startWriter([this] { wake(); });
    m_nextAttempt = Clock::now();
    while (true) {
        // Taken before the work: a wake from the writer after this point
        // makes the next poll return at once.
        drainWake();
        const auto now = Clock::now();
        m_lastTurnNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
        if (m_stopping.load()) {
            const bool empty = m_queue.counts().records == 0 && !m_queue.hasPendingAppends();
            if (empty || !m_client || now >= m_deadline) {
                m_delivered = empty;
                break;
            }
        }
        if (!m_client) {
            if (now >= m_nextAttempt) connect();
            if (!m_client) {
                pollfd wakeOnly{m_wakeFd, POLLIN, 0};
                ::poll(&wakeOnly, 1, waitMs(std::min(m_nextAttempt, now + kIdleTurn)));
                continue;
            }
        }
        if (m_sessionUp) {
            takeCommands();
            pump();
        }

        pollfd fds[2] = {{mosquitto_socket(m_client), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (mosquitto_want_write(m_client)) fds[0].events |= POLLOUT;
        auto until = now + kIdleTurn;
        if (!m_sessionUp) until = std::min(until, m_connectStarted + m_options.connackTimeout);
        if (m_stopping.load()) until = std::min(until, m_deadline);
        if (!m_inbound.empty()) until = now;  // more commands to take: a look at the socket only
        ::poll(fds, 2, waitMs(until));
        int rc = MOSQ_ERR_SUCCESS;
        if (fds[0].revents & POLLIN) m_lastHeard = Clock::now();
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m_client, 1);
        if (rc == MOSQ_ERR_SUCCESS && m_client && (fds[0].revents & POLLOUT || mosquitto_want_write(m_client)))
            rc = mosquitto_loop_write(m_client, 1);
        if (rc == MOSQ_ERR_SUCCESS && m_client) rc = mosquitto_loop_misc(m_client);
        // The callbacks' account of a loss (a refusal in the CONNACK, the
        // broker's reason) before the client's error for the same end.
        if (m_lost) {
            disconnect(lastError());
        } else if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) {
            const std::string cause = clientError(rc);
            disconnect(m_sessionUp ? m_options.mqtt.url + ": " + cause : brokerError(connectCause(cause)));
        } else if (auto ended = m_sessionUp || !(fds[0].revents & (POLLERR | POLLHUP)) ? std::nullopt
                                                                                      : endedConnect(fds[0].fd)) {
            disconnect(brokerError(*ended));
        } else if (!m_sessionUp && Clock::now() - m_connectStarted > m_options.connackTimeout) {
            disconnect(brokerError("no answer to CONNECT within " +
                                   std::to_string(m_options.connackTimeout.count() / 1000) + " s"));
        } else if (m_sessionUp && Clock::now() - m_lastHeard > brokerSilenceLimit(m_options.mqtt.keepaliveSeconds)) {
            // A link that drops packets sends no FIN and no RST; the client
            // itself gives up only a whole keep-alive after its unanswered
            // ping, about twice the keep-alive after the last word.
            disconnect(m_options.mqtt.url + ": nothing from the broker for " +
                       std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - m_lastHeard).count()) +
                       " ms (keep-alive " + std::to_string(m_options.mqtt.keepaliveSeconds) + " s)");
        }
    }

    // Last words: the final statuses and "offline", then a clean disconnect
    // (which keeps the broker from sending the will as well).
    if (m_client && m_sessionUp) {
        std::set<int> pending;
        std::vector<std::pair<std::string, std::string>> last;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& [topic, dirty] : m_retainedDirty)
                if (dirty) last.emplace_back(topic, m_retained[topic]);
            m_retainedDirty.clear();
        }
        last.emplace_back(m_options.topics.gatewayStatus(), "offline");
        for (const auto& [topic, payload] : last) {
            int mid = 0;
            if (mosquitto_publish(m_client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                  true) == MOSQ_ERR_SUCCESS)
                pending.insert(mid);
        }
        m_serialOfMid.clear();
        // Commands that come now are neither run nor answered: let go unread.
        m_inbound.clear();
        const auto lastWordsDeadline = std::max(m_deadline, Clock::now() + milliseconds(200));
        m_finalMids = &pending;
        while (!pending.empty() && Clock::now() < lastWordsDeadline && m_client && !m_lost) {
            pollfd fd{mosquitto_socket(m_client), POLLIN, 0};
            if (mosquitto_want_write(m_client)) fd.events |= POLLOUT;
            ::poll(&fd, 1, waitMs(lastWordsDeadline));
            int rc = MOSQ_ERR_SUCCESS;
            if (fd.revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m_client, 1);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_client)) rc = mosquitto_loop_write(m_client, 1);
            if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) break;
        }
        m_finalMids = nullptr;
        mosquitto_disconnect(m_client);
        for (int i = 0; i < 20 && mosquitto_want_write(m_client); ++i) {
            if (mosquitto_loop_write(m_client, 1) != MOSQ_ERR_SUCCESS) break;
        }
    }
    if (m_client) {
        mosquitto_destroy(m_client);
        m_client = nullptr;
    }
    m_connected.store(false);
    m_queue.finish();
}

// Statuses and replies go first, so a long backlog of reads does not hold them up.
void MqttForwarder::pump() {
    publishControl();
    publishReads();
}

void MqttForwarder::publishControl() {
    std::vector<std::pair<std::string, std::string>> retained;
    std::deque<Reply> replies;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copies are taken under the lock and published after it is released, so threads reporting
        // a status do not wait for the library. A change made meanwhile marks its topic again.
        for (auto& [topic, dirty] : m_retainedDirty)
            if (dirty) retained.emplace_back(topic, m_retained[topic]);
        m_retainedDirty.clear();
        replies.swap(m_replies);
    }
    for (const auto& [topic, payload] : retained) {
        const int rc = mosquitto_publish(m_client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Only the mark is set, not the old payload, so a newer status stored in the meantime
            // is the one sent.
            m_retainedDirty[topic] = true;  // sent again once connected
        }
    }
    for (const Reply& reply : replies) {
        mosquitto_publish(m_client, nullptr, reply.topic.c_str(), static_cast<int>(reply.payload.size()),
                          reply.payload.data(), 1, false);
        // A command that named a response topic gets its answer twice: on the reader's reply topic
        // and on its own topic, there with the correlation data to match it.
        if (reply.responseTopic.empty()) continue;
        mosquitto_property* properties = nullptr;
        if (!reply.correlation.empty())
            mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, reply.correlation.data(),
                                          static_cast<uint16_t>(reply.correlation.size()));
        mosquitto_publish_v5(m_client, nullptr, reply.responseTopic.c_str(), static_cast<int>(reply.payload.size()),
                             reply.payload.data(), 1, false, properties);
        // The list still belongs to this function after the publish and must be freed here.
        mosquitto_property_free_all(&properties);
    }
}

void MqttForwarder::takeCommands() {
    for (size_t i = 0; i < kCommandsPerPass && !m_inbound.empty(); ++i) {
        InboundCommand command = std::move(m_inbound.front());
        m_inbound.pop_front();
        m_onCommand(std::move(command));
    }
}

void MqttForwarder::publishReads() {
    QueueEntry entry;
    while (m_inflight.size() < m_window && m_client && !m_lost && m_queue.next(entry)) {
        int mid = 0;
        // With QoS 0 the client may report the message sent before
        // mosquitto_publish() returns (it writes at once when it can).
        m_publishing = &mid;
        m_sentWhilePublishing = false;
        const int rc = mosquitto_publish(m_client, &mid, entry.record.topic.c_str(),
                                         static_cast<int>(entry.record.payload.size()), entry.record.payload.data(),
                                         m_options.mqtt.qos, false);
        m_publishing = nullptr;
        Inflight flight{entry.start, entry.end, entry.record.reads};
        if (rc == MOSQ_ERR_SUCCESS) {
            if (m_sentWhilePublishing) {
                flight.done = true;
            } else {
                m_serialOfMid[mid] = m_nextSerial;
            }
        } else if (rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
                   rc == MOSQ_ERR_INVAL) {
            logError("%s: %u reads not published: %s", entry.record.topic.c_str(), entry.record.reads,
                     clientError(rc).c_str());
            flight.done = flight.rejected = true;
        } else {
            m_lost = true;
            setError(m_options.mqtt.url + ": " + clientError(rc));
            break;
        }
        if (m_inflight.empty()) m_inflightFirst = m_nextSerial;
        m_inflight.push_back(flight);
        ++m_nextSerial;
    }
    m_inflightCount.store(m_inflight.size());
    commitDone();
}

void MqttForwarder::acknowledged(int mid, int reasonCode) {
    if (m_finalMids) m_finalMids->erase(mid);
    if (m_publishing && *m_publishing == mid) {
        m_sentWhilePublishing = true;
        return;
    }
    auto it = m_serialOfMid.find(mid);
    if (it == m_serialOfMid.end()) return;  // a status or a reply
    Inflight& flight = m_inflight[it->second - m_inflightFirst];
    m_serialOfMid.erase(it);
    flight.done = true;
    if (reasonCode >= 0x80) {
        flight.rejected = true;
        logError("the broker refused %u reads: %s", flight.reads, mosquitto_reason_string(reasonCode));
    }
    commitDone();
}

// Commits only the finished run at the front, since the queue is given a single end position. If
// serials 5, 6 and 7 are out and 6 and 7 are acknowledged first, nothing is committed; when 5
// follows, all three go in one commit.
void MqttForwarder::commitDone() {
    uint64_t records = 0, reads = 0, bytes = 0, end = 0;
    while (!m_inflight.empty() && m_inflight.front().done) {
        const Inflight& front = m_inflight.front();
        if (front.rejected) {
            m_rejectedReads += front.reads;
        } else {
            m_publishedMessages += 1;
            m_publishedReads += front.reads;
        }
        ++records;
        reads += front.reads;
        // Size from the queue positions: start 1000 and end 1400 give 400 bytes.
        bytes += front.end - front.start;
        end = front.end;
        m_inflight.pop_front();
        ++m_inflightFirst;
    }
    if (records) m_queue.commit(end, records, reads, bytes);
    m_inflightCount.store(m_inflight.size());
}

void MqttForwarder::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property* props) {
    auto* forwarder = static_cast<MqttForwarder*>(self);
    if (rc != 0) {
        forwarder->m_lost = true;
        forwarder->setError(forwarder->brokerError(
            std::string("broker refused the connection: ") +
            (forwarder->m_options.mqtt.protocolVersion == 5 ? mosquitto_reason_string(rc)
                                                            : mosquitto_connack_string(rc))));
        return;
    }
    forwarder->m_sessionUp = true;
    forwarder->m_backoff.reset();
    // More in flight than the broker takes would wait in the client, where
    // every acknowledgement walks them all.
    uint16_t receiveMaximum = 0;
    if (mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receiveMaximum, false) && receiveMaximum > 0)
        forwarder->m_window = std::min<size_t>(forwarder->m_window, receiveMaximum);
    forwarder->m_connects += 1;
    forwarder->m_connected.store(true);
    forwarder->setError("");
    mosquitto_subscribe(forwarder->m_client, nullptr, forwarder->m_options.topics.commandFilter().c_str(), 1);
    const std::string online = "online";
    mosquitto_publish(forwarder->m_client, nullptr, forwarder->m_options.topics.gatewayStatus().c_str(),
                      static_cast<int>(online.size()), online.data(), 1, true);
    {
        std::lock_guard<std::mutex> lock(forwarder->m_mutex);
        for (const auto& [topic, payload] : forwarder->m_retained) forwarder->m_retainedDirty[topic] = true;
    }
    const std::string& address = forwarder->m_address;
    const bool named = address != forwarder->m_options.mqtt.host;
    logInfo("connected to %s%s%s%s", forwarder->m_options.mqtt.url.c_str(), named ? " (" : "",
            named ? address.c_str() : "", named ? ")" : "");
    if (forwarder->m_events) forwarder->m_events->publish(BrokerStateChanged{true, ""});
}

void MqttForwarder::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* forwarder = static_cast<MqttForwarder*>(self);
    if (forwarder->m_stopping.load() && rc == 0) return;
    if (forwarder->m_lost) return;  // its cause is told already (a refused CONNACK), more exactly
    forwarder->m_lost = true;
    const std::string closed = "connection closed (" + (rc == 0 ? std::string("by request") : clientError(rc)) + ")";
    forwarder->setError(forwarder->m_sessionUp ? forwarder->m_options.mqtt.url + ": " + closed
                                               : forwarder->brokerError(forwarder->connectCause(closed)));
}

// The client's own account of a TLS failure (OpenSSL's error queue, which it
// takes): kept for the attempt's error.
void MqttForwarder::onLog(mosquitto*, void* self, int level, const char* text) {
    auto* forwarder = static_cast<MqttForwarder*>(self);
    const std::string line = text ? text : "";
    const std::string mark = "OpenSSL Error";
    if (level != MOSQ_LOG_ERR || line.compare(0, mark.size(), mark) != 0 || forwarder->m_tlsErrors.size() > 1000)
        return;
    const auto colon = line.find(": ");
    const std::string error = colon == std::string::npos ? line : line.substr(colon + 2);
    if (forwarder->m_tlsErrors.find(error) != std::string::npos) return;
    forwarder->m_tlsErrors += (forwarder->m_tlsErrors.empty() ? "" : "; ") + error;
}

void MqttForwarder::onPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*) {
    static_cast<MqttForwarder*>(self)->acknowledged(mid, rc);
}

void MqttForwarder::onMessage(mosquitto*, void* self, const mosquitto_message* message,
                              const mosquitto_property* properties) {
    auto* forwarder = static_cast<MqttForwarder*>(self);
    if (forwarder->m_finalMids) return;  // the last words: too late to run or answer
    auto reader = forwarder->m_options.topics.readerOfCommand(message->topic);
    if (!reader || !forwarder->m_onCommand) return;
    if (forwarder->m_inbound.size() >= kMaxHeldCommands) {
        const auto now = Clock::now();
        if (++forwarder->m_commandsShed == 1 || now - forwarder->m_shedLogged > std::chrono::seconds(10)) {
            logWarning("commands arrive faster than they can be taken; %llu let go unanswered so far",
                       static_cast<unsigned long long>(forwarder->m_commandsShed));
            forwarder->m_shedLogged = now;
        }
        return;
    }
    InboundCommand command;
    command.reader = *reader;
    command.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    char* responseTopic = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
        command.responseTopic = responseTopic;
        std::free(responseTopic);
    }
    void* correlation = nullptr;
    uint16_t correlationLength = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &correlationLength,
                                       false)) {
        command.correlation.assign(static_cast<const char*>(correlation), correlationLength);
        std::free(correlation);
    }
    forwarder->m_inbound.push_back(std::move(command));
}

}  // namespace tavoro::gateway
