// Throwaway TLS certificates for a test program, made once by the openssl
// program in a temporary directory of their own (EC P-256 keys, so the whole
// set takes a fraction of a second) and removed with it: a CA, a second CA
// that signed none of the others, and certificates the CA signed for the
// names and addresses of this machine's loopback, for another name, one
// that has expired, and a client certificate.
#pragma once

#include <string>

namespace tavoro::gateway::test {

struct CertificateFiles {
    std::string certificate;  // PEM
    std::string key;          // PEM, unencrypted
};

class TestCertificates {
public:
    // Makes the whole set; false with what openssl said in `error`.
    bool make(std::string* error);
    ~TestCertificates();

    const std::string& directory() const { return m_directory; }
    const std::string& caFile() const { return m_ca.certificate; }
    const std::string& otherCaFile() const { return m_otherCa.certificate; }
    // For localhost, 127.0.0.1 and ::1.
    const CertificateFiles& server() const { return m_server; }
    const CertificateFiles& expiredServer() const { return m_expired; }
    const CertificateFiles& elsewhereServer() const { return m_elsewhere; }  // for elsewhere.example only
    const CertificateFiles& client() const { return m_client; }
    // The SHA-256 fingerprint of a certificate file, as openssl prints it (AB:CD:...).
    std::string fingerprint(const std::string& certificate, std::string* error) const;

private:
    bool run(const std::string& command, std::string* error) const;
    bool issue(const std::string& name, const std::string& names, int days, CertificateFiles& out,
               std::string* error);

    std::string m_directory;
    CertificateFiles m_ca, m_otherCa, m_server, m_expired, m_elsewhere, m_client;
};

}  // namespace tavoro::gateway::test
