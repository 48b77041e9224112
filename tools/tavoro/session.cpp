/*
 * Owns the link to one reader from connect() until destruction. connect() settles the target once,
 * openLink() opens it, and reopen() repeats that for the same target. The two open flags record
 * what has to be closed, even after a failed open. Commands pass each library result to require(),
 * which builds its exception from the detail the library keeps of its last call, so no other
 * library call may come between.
 */
#include "session.h"

#include "embedded_reader.h"
#include "tavoro.h"

namespace tavoro::cli {
// m_options is declared before m_printer and so is already filled when its json flag is read here.
Session::Session(Options options)
    : m_options(std::move(options)), m_printer(m_options.json, stdout) {}

// Defined here, where EmbeddedReader is a complete type, as the unique_ptr needs to delete it.
Session::~Session() { close(); }

void Session::connect() {
    m_host = m_options.tcpHost;
    m_port = m_options.tcpPort;
    if (m_options.simulator) {
        m_simulator = startEmbeddedReader(m_options.trace, m_options.simulatorControl);
        m_host = "127.0.0.1";
        // The port is known only once the embedded reader has started; it replaces a --tcp
        // endpoint.
        m_port = m_simulator->tcpPort();
    }
    // No host means serial, even with no serial option given; openLink() then reports the usage
    // error.
    m_linkType = m_host.empty() ? LinkType::Serial : LinkType::Tcp;
    openLink();
}

// Leaves the embedded reader running, unlike close(), so the stored port stays valid.
void Session::reopen() {
    if (m_tcpOpen) TCPDisconnect();
    if (m_serialOpen) ClosePort();
    m_tcpOpen = m_serialOpen = false;
    openLink();
}

void Session::openLink() {
    if (m_linkType == LinkType::Tcp) {
        const std::string endpoint = m_host + ":" + std::to_string(m_port);
        // TCPConnect leaves its socket open on a failed connect; close it either way.
        m_tcpOpen = true;
        if (TCPConnect(m_host.c_str(), m_port) != 0) throw ConnectFailed("could not connect to " + endpoint);
        return;
    }
#if defined(_WIN32)
    if (m_options.comPort) {
        const int32_t result = ComOpen(*m_options.comPort);
        m_serialOpen = true;
        if (result != 0)
            throw ConnectFailed("could not open COM" + std::to_string(*m_options.comPort) + ": " +
                                serialOpenCause(result, TavoroGetLastOsError()));
        return;
    }
#else
    if (!m_options.devicePath.empty()) {
        const int32_t result = ComOpenPath(m_options.devicePath.c_str());
        m_serialOpen = true;
        if (result != 0)
            throw ConnectFailed("could not open " + m_options.devicePath + ": " +
                                serialOpenCause(result, TavoroGetLastOsError()));
        return;
    }
#endif
    throw UsageError("no connection given: use --tcp A.B.C.D:PORT, "
#if defined(_WIN32)
                     "--com N"
#else
                     "--device PATH"
#endif
                     " or --sim"
    );
}

// The link goes before the embedded reader at its other end. A second call finds nothing left to
// do.
void Session::close() {
    if (m_tcpOpen) TCPDisconnect();
    if (m_serialOpen) ClosePort();
    m_tcpOpen = m_serialOpen = false;
    m_simulator.reset();
}

void Session::require(const char* step, bool succeeded) const {
    if (!succeeded) throw failureOf(step);
}

StepFailed Session::failureOf(const char* step) const {
    TavoroCallDetail detail{};
    TavoroGetLastCallDetail(&detail);
    // An exchange that met silence or a refused write over a link that has
    // gone away met no reader at all.
    if (detail.refusal == TAVORO_REFUSAL_TRANSACTION) {
        TavoroLinkState state{};
        TavoroGetLinkState(&state);
        if (state.state == TAVORO_LINK_LOST) return StepFailed(step, lostLinkFailure(state));
    }
    return StepFailed(step, describeFailure(detail, m_linkType));
}

}  // namespace tavoro::cli
