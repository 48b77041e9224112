// What the broker's TLS (broker_tls.h) and HTTPS (http_server.h) share: a
// certificate and its key loaded into an OpenSSL context, and OpenSSL's
// errors in words.
#pragma once

#include <optional>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace tavoro::gateway {

// What OpenSSL queued about the last failure on this thread, oldest first.
std::string openSslErrors();

// Loads a certificate (chain) and its private key, PEM files, into
// `context`. A key with a passphrase is refused, never asked for on the
// terminal. When it fails, the reason names the configuration key of the
// file at fault (`certKey`, `keyKey`).
std::optional<std::string> useCertificate(SSL_CTX* context, const std::string& certFile, const std::string& keyFile,
                                          const std::string& certKey, const std::string& keyKey);

}  // namespace tavoro::gateway
