/*
 * Drives the openssl program through the shell to fill one temporary directory with keys and
 * certificates. make() has to come first: it creates the directory, then two self-signed
 * authorities, then the certificates signed with the first one's key, and stops at the first
 * failure. Each command run() starts overwrites openssl.out there, which is where error texts and
 * the fingerprint are read back from.
 */
#include "test_certificates.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavoro::gateway::test {

TestCertificates::~TestCertificates() {
    // The name is empty before make() and when mkdtemp() failed; there is nothing to remove then.
    if (m_directory.empty()) return;
    const std::string command = "rm -rf '" + m_directory + "'";
    if (std::system(command.c_str()) != 0) {
    }
}

bool TestCertificates::run(const std::string& command, std::string* error) const {
    const std::string output = m_directory + "/openssl.out";
    // The cd lets commands use bare file names. With /dev/null as input, a prompt from openssl
    // ends at once instead of hanging the test.
    const std::string line = "cd '" + m_directory + "' && " + command + " >'" + output + "' 2>&1 </dev/null";
    if (std::system(line.c_str()) == 0) return true;
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    *error = command + ": " + text.str();
    return false;
}

// A key and a certificate the CA signs, valid for `days` from now (-1: it
// ended a day ago), for the subjectAltName list `names` ("DNS:x,IP:y").
bool TestCertificates::issue(const std::string& name, const std::string& names, int days, CertificateFiles& out,
                             std::string* error) {
    // The paths are set before the commands run, so they name finished files only when the result
    // is true.
    out.certificate = m_directory + "/" + name + ".pem";
    out.key = m_directory + "/" + name + ".key";
    const std::string extensions = name + ".ext";
    std::ofstream(m_directory + "/" + extensions) << "subjectAltName=" << names << "\n";
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " +
                   name + ".csr -subj /CN=" + name,
               error) &&
           run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " +
                   std::to_string(days) + " -extfile " + extensions + " -out " + name + ".pem",
               error);
}

bool TestCertificates::make(std::string* error) {
    // mkdtemp() writes the chosen name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tavoro-certificates.XXXXXX";
    if (!::mkdtemp(pattern)) {
        *error = "no temporary directory";
        return false;
    }
    m_directory = pattern;
    const auto authority = [&](const std::string& name, CertificateFiles& out) {
        out.certificate = m_directory + "/" + name + ".pem";
        out.key = m_directory + "/" + name + ".key";
        return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                       ".key -out " + name + ".pem -days 2 -subj /CN=tavoro-test-" + name,
                   error);
    };
    // The order matters: issue() signs with ca.pem and ca.key, which the first call makes.
    return authority("ca", m_ca) && authority("other-ca", m_otherCa) &&
           issue("server", "DNS:localhost,IP:127.0.0.1,IP:::1", 2, m_server, error) &&
           issue("expired", "DNS:localhost,IP:127.0.0.1,IP:::1", -1, m_expired, error) &&
           issue("elsewhere", "DNS:elsewhere.example", 2, m_elsewhere, error) &&
           issue("client", "DNS:tavoro-gateway", 2, m_client, error);
}

std::string TestCertificates::fingerprint(const std::string& certificate, std::string* error) const {
    if (!run("openssl x509 -noout -fingerprint -sha256 -in '" + certificate + "'", error)) return {};
    std::ifstream in(m_directory + "/openssl.out");
    std::string line;
    std::getline(in, line);  // "sha256 Fingerprint=AB:CD:..."
    const auto equals = line.find('=');
    return equals == std::string::npos ? std::string() : line.substr(equals + 1);
}

}  // namespace tavoro::gateway::test
