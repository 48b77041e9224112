/*
 * Builds an OpenSSL client context for the broker connection and judges the broker's certificate
 * during the handshake, either by a pinned SHA-256 or by CA chain plus host name. make() sets
 * everything up and hands back a shared object that owns the context. OpenSSL then calls the two
 * static callbacks, which find that object through the context's app data. A rejected certificate
 * leaves its reason in m_refusal, so beginHandshake() has to run before each handshake and
 * refusal() be read after it.
 */
#include "broker_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "tls_files.h"

namespace tavoro::gateway {
namespace {

bool isAddress(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string sha256Of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    std::string hex;
    // Two hex digits and the terminator; a byte of 10 becomes "0a".
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace

Result<std::shared_ptr<BrokerTls>> BrokerTls::make(const MqttTlsConfig& tls, const std::string& host) {
    // The thread's error queue may still hold earlier failures, which would otherwise mix with
    // those of this setup.
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return Outcome::failure("mqtt: TLS cannot be set up: " + openSslErrors());
    // From here the object owns the context, so every early return below frees it.
    std::shared_ptr<BrokerTls> made(new BrokerTls(context, tls, host));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A raw pointer without a reference: the object must outlive every handshake made with this
    // context.
    SSL_CTX_set_app_data(context, made.get());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &BrokerTls::verify);
    SSL_CTX_set_info_callback(context, &BrokerTls::onHandshakeState);
    // With a pin neither a CA nor an expected name is loaded; verify() decides by the fingerprint
    // and the dates.
    if (tls.pinSha256.empty()) {
        if (tls.caFile.empty()) {
            if (SSL_CTX_set_default_verify_paths(context) != 1)
                return Outcome::failure("mqtt: the system's CA store cannot be loaded: " + openSslErrors());
        } else if (SSL_CTX_load_verify_locations(context, tls.caFile.c_str(), nullptr) != 1) {
            return Outcome::failure("mqtt.ca_file: " + tls.caFile + ": no CA certificate could be loaded: " +
                                    openSslErrors());
        }
        X509_VERIFY_PARAM* check = SSL_CTX_get0_param(context);
        // A wildcard must fill its whole label: *.example.org can match, w*.example.org cannot.
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int named = made->m_hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str())
                                                : X509_VERIFY_PARAM_set1_host(check, host.c_str(), host.size());
        if (named != 1) return Outcome::failure("mqtt.url: " + host + " cannot be checked: " + openSslErrors());
    }
    if (!tls.certFile.empty())
        if (auto why = useCertificate(context, tls.certFile, tls.keyFile, "mqtt.cert_file", "mqtt.key_file"))
            return Outcome::failure(*why);
    return made;
}

// m_hostIsAddress is computed from the member, since host has been moved from by then; m_host must
// therefore be declared before it.
BrokerTls::BrokerTls(SSL_CTX* context, MqttTlsConfig tls, std::string host)
    : m_context(context), m_tls(std::move(tls)), m_host(std::move(host)), m_hostIsAddress(isAddress(m_host)) {}

BrokerTls::~BrokerTls() { SSL_CTX_free(m_context); }

// verify() keeps the first reason it finds on the CA path, so one left from an earlier handshake
// would hide the next.
void BrokerTls::beginHandshake() { m_refusal.clear(); }

std::string BrokerTls::refusal() const { return m_refusal; }

// The client was given a numeric address, which it would send as the server
// name: the URL's host name goes in its place (none for an address).
void BrokerTls::onHandshakeState(const SSL* ssl, int where, int) {
    // OpenSSL hands the connection over as const, though it is the caller's to set up.
    SSL* connection = const_cast<SSL*>(ssl);
    // The start event comes before the ClientHello is built, so the name set here is still sent.
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_is_server(connection)) return;
    auto* self = static_cast<BrokerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(connection)));
    const char* name = self->m_hostIsAddress ? nullptr : self->m_host.c_str();
    SSL_set_tlsext_host_name(connection, name);
}

// OpenSSL may call this several times per handshake, for errors and for certificates that pass.
// Returning 1 carries on even after an error; 0 ends the handshake.
int BrokerTls::verify(int preverified, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<BrokerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    const int depth = X509_STORE_CTX_get_error_depth(store);
    const int error = X509_STORE_CTX_get_error(store);
    if (!self->m_tls.pinSha256.empty()) {
        // Pinned: the server's own certificate is the one named, whoever
        // issued it and whatever names it holds; its dates still count.
        if (depth > 0) return 1;
        // Compared as text: the pin has to be 64 lowercase hex digits without separators. A failed
        // digest gives an empty string, which cannot equal the pin.
        if (sha256Of(X509_STORE_CTX_get_current_cert(store)) != self->m_tls.pinSha256) {
            self->m_refusal = "the broker's certificate is not the pinned one (its SHA-256 is " +
                              sha256Of(X509_STORE_CTX_get_current_cert(store)) + ")";
            return 0;
        }
        // Other errors at depth 0, such as an unknown issuer, are overridden by the matching pin.
        if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
            self->m_refusal = std::string("the broker's pinned certificate: ") + X509_verify_cert_error_string(error);
            return 0;
        }
        return 1;
    }
    // An error after the first still fails, but leaves the first reason in place.
    if (preverified || !self->m_refusal.empty()) return preverified;
    std::string what = X509_verify_cert_error_string(error);
    if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        self->m_refusal = "the broker's certificate is not for " + self->m_host + " (" + what + ")";
    } else {
        // The "?" stays when the error has no current certificate.
        char subject[256] = "?";
        if (X509* certificate = X509_STORE_CTX_get_current_cert(store))
            X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
        const std::string which = depth == 0 ? "the broker's certificate" : "a certificate of its chain";
        const std::string against = self->m_tls.caFile.empty() ? "the system's CA store" : self->m_tls.caFile;
        self->m_refusal = which + " (" + subject + ") was refused: " + what + " (checked against " + against + ")";
    }
    return 0;
}

}  // namespace tavoro::gateway
