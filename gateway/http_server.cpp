#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "commands.h"
#include "json_input.h"
#include "log.h"
#include "tls_files.h"

namespace tavoro::gateway {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Waits are cut into slices this long, so that a closed connection or a
// stopping server is noticed soon.
constexpr milliseconds kSlice{50};
// Connections let in beyond the bound while the ones closed for them end.
constexpr unsigned kReplacing = 8;
constexpr milliseconds kReplaceWait{250};

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "name:port", "[v6]:port" or "name" without the port.
std::string hostOnly(const std::string& header) {
    if (!header.empty() && header.front() == '[') {
        const auto close = header.find(']');
        return close == std::string::npos ? header : header.substr(0, close + 1);
    }
    const auto colon = header.rfind(':');
    return colon == std::string::npos ? header : header.substr(0, colon);
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
        return text;
    }
    if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]";
    }
    return {};
}

// A connection's thread is told to refuse its socket at once (all taken).
thread_local bool t_refuse = false;
thread_local GatewayHttpServer::Connection* t_connection = nullptr;

}  // namespace

struct GatewayHttpServer::Connection {
    socket_t fd = INVALID_SOCKET;
    std::atomic<bool> evicted{false};  // closed for a newcomer: its waits end now
    bool closeAfter = false;           // the response said so (its own thread only)
    bool waiting = true;               // for a request (under m_mutex)
    Clock::time_point waitingSince = Clock::now();
};

namespace {

// A socket read with deadlines: the next request's first byte within the
// idle time, the rest of it within the request time. With `tls` the bytes
// go through that TLS session, over the socket made non-blocking: a partial
// record must not hold a read past its deadline.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(socket_t fd, GatewayHttpServer::Connection& connection, const std::atomic<socket_t>& server,
                   milliseconds writeTimeout, SSL* tls = nullptr)
        : m_fd(fd), m_connection(connection), m_server(server), m_writeTimeout(writeTimeout), m_tls(tls) {}

    void readUntil(Clock::time_point deadline) { m_readDeadline = deadline; }
    // Whether a byte arrives before `deadline` (without reading it).
    bool waitReadable(Clock::time_point deadline) const {
        return (m_tls && SSL_pending(m_tls) > 0) || wait(POLLIN, deadline);
    }
    // The TLS handshake, done before `deadline`.
    bool handshake(Clock::time_point deadline) {
        return throughTls(deadline, [this] { return SSL_accept(m_tls); }) > 0;
    }

    bool is_readable() const override { return waitReadable(m_readDeadline); }
    bool is_writable() const override { return wait(POLLOUT, Clock::now() + m_writeTimeout); }
    ssize_t read(char* buffer, size_t size) override {
        if (m_tls) {
            const int most = static_cast<int>(std::min<size_t>(size, INT_MAX));
            return throughTls(m_readDeadline, [&] { return SSL_read(m_tls, buffer, most); });
        }
        if (!wait(POLLIN, m_readDeadline)) return -1;
        return ::recv(m_fd, buffer, size, 0);
    }
    ssize_t write(const char* data, size_t size) override {
        if (m_tls) {
            const int most = static_cast<int>(std::min<size_t>(size, INT_MAX));
            return throughTls(Clock::now() + m_writeTimeout, [&] { return SSL_write(m_tls, data, most); });
        }
        if (!wait(POLLOUT, Clock::now() + m_writeTimeout)) return -1;
        return ::send(m_fd, data, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint(::getsockname, ip, port); }
    socket_t socket() const override { return m_fd; }

private:
    // A TLS call, waited for as it asks (the other side's bytes, or room to
    // send) until `deadline`: its result, 0 when the peer closed the session
    // and -1 when it failed or ran out of time.
    template <typename Call>
    int throughTls(Clock::time_point deadline, Call call) {
        while (true) {
            ERR_clear_error();
            const int done = call();
            if (done > 0) return done;
            const int error = SSL_get_error(m_tls, done);
            if (error == SSL_ERROR_WANT_READ && wait(POLLIN, deadline)) continue;
            if (error == SSL_ERROR_WANT_WRITE && wait(POLLOUT, deadline)) continue;
            return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
    }
    bool wait(short events, Clock::time_point deadline) const {
        while (true) {
            if (m_connection.evicted.load() || m_server.load() == INVALID_SOCKET) return false;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
            pollfd fd{m_fd, events, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(std::min(left, kSlice).count()) + 1);
            if (ready > 0) return (fd.revents & (events | POLLHUP | POLLERR)) != 0;
            if (ready < 0 && errno != EINTR) return false;
        }
    }
    template <typename Lookup>
    void endpoint(Lookup lookup, std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (lookup(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        ip = addressText(reinterpret_cast<sockaddr*>(&address));
        if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
        port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }

    socket_t m_fd;
    GatewayHttpServer::Connection& m_connection;
    const std::atomic<socket_t>& m_server;
    milliseconds m_writeTimeout;
    SSL* m_tls;
    Clock::time_point m_readDeadline = Clock::now();
};

void refuseAtOnce(socket_t fd) {
    static const std::string body =
        R"({"ok":false,"error":"the gateway's HTTP server has every connection in use; try again"})";
    static const std::string response = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + std::to_string(body.size()) +
                                        "\r\nConnection: close\r\nRetry-After: 1\r\n\r\n" + body;
    if (::send(fd, response.data(), response.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        // The client is gone or not reading: nothing more to tell it.
    }
}

void refuseRequest(httplib::Response& response, int status, const std::string& error) {
    response.status = status;
    response.set_header("Connection", "close");
    response.set_content(safeDump(nlohmann::json{{"ok", false}, {"error", error}}), "application/json");
}

}  // namespace

// Runs admitted connections on the pool; answers the rest on the accept
// thread at once, without reading from them.
class GatewayHttpServer::AdmittingQueue : public httplib::TaskQueue {
public:
    AdmittingQueue(GatewayHttpServer& server, size_t threads) : m_server(server), m_pool(threads) {}
    void enqueue(std::function<void()> serve) override {
        if (!m_server.admit()) {
            t_refuse = true;
            serve();
            t_refuse = false;
            return;
        }
        m_pool.enqueue([this, serve = std::move(serve)] {
            serve();
            m_server.release();
        });
    }
    void shutdown() override { m_pool.shutdown(); }

private:
    GatewayHttpServer& m_server;
    httplib::ThreadPool m_pool;
};

GatewayHttpServer::GatewayHttpServer(Limits limits, const std::string& listenHost) : m_limits(limits) {
    // A thread for every connection, and a few for those that replace a closed one.
    const size_t threads = m_limits.connections + kReplacing;
    new_task_queue = [this, threads] { return new AdmittingQueue(*this, threads); };
    set_payload_max_length(m_limits.maxBodyBytes);
    set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        return screen(request, response);
    });
    // One answer in words for any handler that throws; without this the
    // library puts the exception's text in a response header.
    set_exception_handler([](const httplib::Request& request, httplib::Response& response, std::exception_ptr thrown) {
        std::string what = "unknown exception";
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        logError("HTTP %s %s could not be handled: %s", request.method.c_str(), shortText(request.path, 200).c_str(),
                 what.c_str());
        response.status = 500;
        response.headers.clear();
        response.set_content(safeDump(nlohmann::json{{"ok", false}, {"error", kInternalError}}), "application/json");
    });

    m_hostNames = {lowered(listenHost), "localhost", "127.0.0.1", "[::1]"};
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) m_hostNames.insert(lowered(name));
    // Listening on every interface: the machine's own addresses are its names too.
    if (listenHost == "0.0.0.0") {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            for (ifaddrs* each = list; each; each = each->ifa_next)
                if (each->ifa_addr) m_hostNames.insert(lowered(addressText(each->ifa_addr)));
            ::freeifaddrs(list);
        }
    }
}

GatewayHttpServer::~GatewayHttpServer() = default;

std::optional<std::string> GatewayHttpServer::useTls(const std::string& certFile, const std::string& keyFile) {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) return "http: TLS cannot be set up: " + openSslErrors();
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    if (auto why = useCertificate(context.get(), certFile, keyFile, "http.cert_file", "http.key_file")) return why;
    m_tls = std::move(context);
    return std::nullopt;
}

bool GatewayHttpServer::bind(const std::string& host, int port) {
    if (!bind_to_port(host, port)) return false;
    ::listen(svr_sock_.load(), 256);  // a listening socket takes a new backlog
    return true;
}

bool GatewayHttpServer::acceptsHost(const std::string& host) const {
    return m_hostNames.count(lowered(hostOnly(host))) > 0;
}

bool GatewayHttpServer::admit() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_open.load() < m_limits.connections) {
        ++m_open;
        return true;
    }
    // Every connection taken: the one waiting longest for its request makes
    // room. While those closed already are still ending, the newcomer waits
    // a little for them (the kernel holds further connects meanwhile).
    const auto until = Clock::now() + kReplaceWait;
    Connection* longest = nullptr;
    while (true) {
        longest = nullptr;
        for (Connection* each : m_running)
            if (each->waiting && !each->evicted.load() && (!longest || each->waitingSince < longest->waitingSince))
                longest = each;
        if (m_open.load() < m_limits.connections + kReplacing && longest) break;
        if (m_open.load() <= m_limits.connections && !longest) return false;
        if (m_released.wait_until(lock, until) == std::cv_status::timeout) return false;
        if (m_open.load() < m_limits.connections) {
            ++m_open;
            return true;
        }
    }
    longest->evicted.store(true);
    // Its thread wakes at once and goes; the descriptor stays its own to close.
    if (longest->fd != INVALID_SOCKET) ::shutdown(longest->fd, SHUT_RDWR);
    ++m_open;
    return true;
}

void GatewayHttpServer::release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_open;
    }
    m_released.notify_all();
}

httplib::Server::HandlerResponse GatewayHttpServer::screen(const httplib::Request& request,
                                                           httplib::Response& response) {
    Connection* connection = t_connection;
    const auto refuse = [&](int status, const std::string& error) {
        refuseRequest(response, status, error);
        if (connection) connection->closeAfter = true;
        return HandlerResponse::Handled;
    };
    if (request.has_header("Host") && !acceptsHost(request.get_header_value("Host")))
        return refuse(421, "this gateway does not answer to the name \"" +
                               shortText(request.get_header_value("Host"), 100) +
                               "\"; use its address (DNS rebinding is refused)");
    const uint64_t length = std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
    if (length > m_limits.maxBodyBytes)
        return refuse(413, "the request body is " + std::to_string(length) + " bytes; at most " +
                               std::to_string(m_limits.maxBodyBytes) + " are taken");
    if (connection) {
        std::lock_guard<std::mutex> lock(m_mutex);
        connection->waiting = false;
    }
    return HandlerResponse::Unhandled;
}

void GatewayHttpServer::serveConnection(httplib::Stream& stream, Connection& connection) {
    auto* deadlines = dynamic_cast<DeadlineStream*>(&stream);
    t_connection = &connection;
    // A stream without a socket (tests, fuzzing) ends when its bytes do.
    const unsigned most = deadlines ? UINT32_MAX : 64;
    for (unsigned served = 0; served < most; ++served) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection.waiting = true;
            connection.waitingSince = Clock::now();
        }
        if (deadlines) {
            if (svr_sock_.load() == INVALID_SOCKET) break;
            const auto wait = served ? m_limits.idleTimeout : m_limits.requestTimeout;
            if (!deadlines->waitReadable(Clock::now() + wait)) break;
            deadlines->readUntil(Clock::now() + m_limits.requestTimeout);
        }
        bool closed = false;
        const bool ok = process_request(stream, false, closed, nullptr);
        if (!ok || closed || connection.closeAfter || connection.evicted.load()) break;
    }
    t_connection = nullptr;
}

void GatewayHttpServer::serveStream(httplib::Stream& stream) {
    Connection connection;
    serveConnection(stream, connection);
}

bool GatewayHttpServer::process_and_close_socket(socket_t sock) {
    if (t_refuse) {
        // On the accept thread: nothing read, nothing waited for. A TLS
        // client could not read an answer before its handshake: it is closed.
        if (!m_tls) refuseAtOnce(sock);
        ::close(sock);
        return true;
    }
    {
        Connection connection;
        connection.fd = sock;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running.push_back(&connection);
        }
        std::unique_ptr<SSL, void (*)(SSL*)> tls(m_tls ? SSL_new(m_tls.get()) : nullptr, SSL_free);
        if (tls) {
            ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
            SSL_set_fd(tls.get(), sock);
        }
        DeadlineStream stream(sock, connection, svr_sock_, m_limits.writeTimeout, tls.get());
        // The handshake counts as the wait for the first request.
        if (!m_tls || (tls && stream.handshake(Clock::now() + m_limits.requestTimeout))) {
            serveConnection(stream, connection);
            if (tls) SSL_shutdown(tls.get());  // close_notify, when there is room for it; never waited for
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.remove(&connection);
    }
    // Closing with unread bytes (a refused body) would reset the connection
    // and could lose the answer: the client's side is read away briefly first.
    ::shutdown(sock, SHUT_WR);
    const auto until = Clock::now() + milliseconds(100);
    char sink[4096];
    for (size_t drained = 0; drained < 1024 * 1024 && Clock::now() < until;) {
        pollfd fd{sock, POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0) break;
        const ssize_t got = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
        if (got <= 0) break;
        drained += static_cast<size_t>(got);
    }
    ::close(sock);
    return true;
}

}  // namespace tavoro::gateway
