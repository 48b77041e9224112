// A link that fails silently, as a site's network does: every TCP packet
// to or from one port dropped (no RST, no FIN) by an nftables rule, in a
// network namespace of the test program's own so that nothing outside it
// is touched.
//  - enterPrivateNetwork(): moves the calling process into a new network
//    namespace with only its loopback, up. Call it before any thread
//    starts: a namespace is a thread's, and the children started later
//    (broker, readers, the gateway, nft) take the one of the thread that
//    starts them;
//  - Blackhole: the rule, and its removal (the link heals). Its table is
//    removed when the object goes.
#pragma once

#include <cstdint>
#include <string>

namespace tavoro::gateway::test {

// Empty when this process now has a network of its own, else why not
// (no privilege for namespaces, no nft, no nf_tables in the kernel).
std::string enterPrivateNetwork();

class Blackhole {
public:
    Blackhole() = default;
    ~Blackhole();
    Blackhole(const Blackhole&) = delete;
    Blackhole& operator=(const Blackhole&) = delete;

    // Drops every TCP packet to or from 127.0.0.1:port as it arrives
    // (input, after the sender's output: the sender sees its send succeed).
    // Empty on success, else what nft said.
    std::string cut(uint16_t port);
    // Removes the rule; empty on success.
    std::string heal();
    bool active() const { return m_active; }

private:
    bool m_active = false;
};

}  // namespace tavoro::gateway::test
