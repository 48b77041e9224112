// The broker connection's TLS (mqtts://), set up with OpenSSL once per
// gateway and handed to every libmosquitto client: TLS 1.2 or later, the
// server's certificate checked against [mqtt] ca_file (or the system's
// store) and its name against the URL's host, or instead compared with a
// pinned SHA-256 fingerprint; an optional client certificate.
//
// The forwarder connects to one resolved address at a time, so the client
// is given a numeric address: the name checked and sent (SNI) is the one of
// the URL, kept here, never the address.
#pragma once

#include <memory>
#include <string>

#include "config.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace tavoro::gateway {

class BrokerTls {
public:
    // The context for `tls` and the URL's host; a failure names the key and
    // the cause ("mqtt.cert_file: ...: no certificate in it").
    static Result<std::shared_ptr<BrokerTls>> make(const MqttTlsConfig& tls, const std::string& host);
    ~BrokerTls();
    BrokerTls(const BrokerTls&) = delete;
    BrokerTls& operator=(const BrokerTls&) = delete;

    SSL_CTX* context() const { return m_context; }
    // Before each handshake: forgets why the last one was refused.
    void beginHandshake();
    // Why the server's certificate was refused in the last handshake, in
    // words ("the broker's certificate has expired"); empty when it was not.
    std::string refusal() const;

private:
    BrokerTls(SSL_CTX* context, MqttTlsConfig tls, std::string host);
    static int verify(int preverified, X509_STORE_CTX* store);
    static void onHandshakeState(const SSL* ssl, int where, int value);

    SSL_CTX* m_context;
    const MqttTlsConfig m_tls;
    const std::string m_host;
    const bool m_hostIsAddress;
    std::string m_refusal;  // MQTT thread only
};

}  // namespace tavoro::gateway
