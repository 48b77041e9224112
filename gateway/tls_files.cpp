/*
 * Loads a PEM certificate chain and its key into an SSL_CTX and turns a failure into one line of
 * text: configuration key, file, cause, then what openSslErrors() takes from OpenSSL's queue. An
 * empty optional means success.
 */
#include "tls_files.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tavoro::gateway {
namespace {

int refusePassphrase(char*, int, int, void*) { return 0; }

}  // namespace

std::string openSslErrors() {
    std::string text;
    // ERR_get_error() removes what it returns, so a second call right after this one finds nothing
    // left to report.
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? "no reason given" : text;
}

std::optional<std::string> useCertificate(SSL_CTX* context, const std::string& certFile, const std::string& keyFile,
                                          const std::string& certKey, const std::string& keyKey) {
    // Must precede the key: a length of 0 makes an encrypted key fail to load.
    SSL_CTX_set_default_passwd_cb(context, refusePassphrase);
    if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1)
        return certKey + ": " + certFile + ": no certificate could be loaded: " + openSslErrors();
    if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Peeked, not taken, so that openSslErrors() below can still report it.
        const bool another = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        return keyKey + ": " + keyFile +
               (another ? ": is not the key of " + certFile
                        : std::string(": no private key could be loaded (an unencrypted PEM key is needed)")) +
               ": " + openSslErrors();
    }
    if (SSL_CTX_check_private_key(context) != 1)
        return keyKey + ": " + keyFile + ": is not the key of " + certFile + ": " + openSslErrors();
    return std::nullopt;
}

}  // namespace tavoro::gateway
