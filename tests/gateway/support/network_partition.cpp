/*
 * Cuts a TCP port off with nftables drop rules, inside a network namespace made for the test.
 * enterPrivateNetwork comes first: it moves the calling thread, and the threads and processes it
 * starts afterwards, into the new namespace, where the nft runs of Blackhole then take effect.
 * Failures come back as text, empty on success, and m_active remembers whether there is a table to
 * delete.
 */
#include "network_partition.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavoro::gateway::test {
namespace {

constexpr const char* kTable = "tavoro_partition";

// Runs nft with `script` on its stdin; empty on success, else its output
// and exit status. nft answers at once: no bound is needed beyond its own.
std::string nft(const std::string& script) {
    char path[] = "/tmp/tavoro-nft-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return std::string("a file for nft: ") + std::strerror(errno);
    const bool written = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(fd);
    std::string output;
    int status = -1;
    if (written) {
        // A root shell's PATH may lack the sbin directories (su without a login).
        const char* program = ::access("/usr/sbin/nft", X_OK) == 0 ? "/usr/sbin/nft" : "nft";
        const std::string command = std::string(program) + " -f " + path + " 2>&1";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
            status = ::pclose(pipe);
        }
    }
    ::unlink(path);
    if (!written) return "a file for nft could not be written";
    if (status == 0) return {};
    // 127 is the shell's status for a command it cannot find.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "nft is not installed (Debian package nftables)";
    // This is the raw wait status: exit code 1 shows as 256.
    return "nft failed (status " + std::to_string(status) + "): " + output;
}

std::string loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = std::string("the loopback's flags: ") + std::strerror(errno);
    } else {
        // Added to the flags just read, so the others are kept.
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = std::string("loopback up: ") + std::strerror(errno);
    }
    ::close(fd);
    return error;
}

}  // namespace

std::string enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("no network namespace of its own (unshare: ") + std::strerror(errno) +
               "; it takes root or CAP_SYS_ADMIN)";
    if (std::string error = loopbackUp(); !error.empty()) return error;
    // A rule made and removed at once: nft and the kernel's nf_tables both work here.
    return nft(std::string("table inet ") + kTable + " {}\ndelete table inet " + kTable + "\n");
}

Blackhole::~Blackhole() { heal(); }

std::string Blackhole::cut(uint16_t port) {
    // nft adds to a table that exists, so without this the former port would stay blocked as well.
    if (m_active) heal();
    const std::string p = std::to_string(port);
    // Both directions pass the input hook on loopback: for port 1883, dport drops what goes to the
    // server and sport its replies. A drop sends no reset, so peers see silence rather than a
    // closed connection.
    std::string error = nft(std::string("table inet ") + kTable +
                            " {\n"
                            "  chain input {\n"
                            "    type filter hook input priority filter; policy accept;\n"
                            "    tcp dport " + p + " drop\n"
                            "    tcp sport " + p + " drop\n"
                            "  }\n"
                            "}\n");
    m_active = error.empty();
    return error;
}

std::string Blackhole::heal() {
    if (!m_active) return {};
    std::string error = nft(std::string("delete table inet ") + kTable + "\n");
    // A failed delete keeps it active, so the next heal, cut or the destructor tries again.
    m_active = !error.empty();
    return error;
}

}  // namespace tavoro::gateway::test
