// The gateway's HTTP server: cpp-httplib's parser, router and responses,
// served with bounds that keep it answering whatever clients do:
//
//  - at most `connections` open at once, each on a thread of its own; when
//    all are taken, the one that has waited longest for its next request
//    (idle, or sending its headers slowly) is closed for the newcomer, and
//    only when none is waiting is the newcomer answered 503 at once;
//  - a request's line, headers and body must arrive within `requestTimeout`
//    of its first byte, and the next request within `idleTimeout`;
//  - a body larger than `maxBodyBytes` is refused (413) from its length,
//    before it is read;
//  - a handler that throws is answered 500 in words, the cause logged only;
//  - a Host header must name this server: the listen address, "localhost",
//    this machine's name or one of its addresses (a page of another site
//    whose name was made to resolve here is refused; DNS rebinding);
//  - with useTls(), every connection is TLS 1.2 or later (OpenSSL), its
//    handshake bound by `requestTimeout` like a request, and everything
//    above holds inside it alike.
//
// Its descriptors are bounded by `connections`, so HTTP clients cannot take
// those the queue and the readers need.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <httplib.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tavoro::gateway {

class GatewayHttpServer : public httplib::Server {
public:
    struct Limits {
        size_t maxBodyBytes = 64 * 1024;
        unsigned connections = 24;
        std::chrono::milliseconds requestTimeout{5000};
        std::chrono::milliseconds idleTimeout{2000};
        std::chrono::milliseconds writeTimeout{5000};
    };

    // `listenHost` is the address listened on (dotted decimal).
    GatewayHttpServer(Limits limits, const std::string& listenHost);
    ~GatewayHttpServer() override;

    // HTTPS: the certificate (chain) and key, PEM files. Before bind(). The
    // reason in words when they cannot be used.
    std::optional<std::string> useTls(const std::string& certFile, const std::string& keyFile);
    bool https() const { return m_tls != nullptr; }

    // Binds like bind_to_port, with room for connections that arrive in a
    // burst (the library's own backlog is 5: a sixth connect waits a second).
    bool bind(const std::string& host, int port);

    // Whether `host` (a Host header, port and all) names this server.
    bool acceptsHost(const std::string& host) const;
    const Limits& limits() const { return m_limits; }
    unsigned openConnections() const { return m_open.load(); }

    // Serves the requests of one connection read from `stream` until it
    // ends or a response closes it (for tests and fuzzing without sockets).
    void serveStream(httplib::Stream& stream);

    struct Connection;

private:
    class AdmittingQueue;
    friend class AdmittingQueue;

    bool process_and_close_socket(socket_t sock) override;
    // Counts a new connection in; may close the longest-waiting one for it.
    bool admit();
    void release();
    httplib::Server::HandlerResponse screen(const httplib::Request& request, httplib::Response& response);
    void serveConnection(httplib::Stream& stream, Connection& connection);

    // The TLS session of a connection, its handshake done, or none when it
    // failed (in time, or for a peer that speaks no TLS).
    SSL* acceptTls(socket_t fd, Connection& connection);

    const Limits m_limits;
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> m_tls{nullptr, nullptr};
    std::set<std::string> m_hostNames;  // lower case, without a port
    std::atomic<unsigned> m_open{0};
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::list<Connection*> m_running;
};

}  // namespace tavoro::gateway
