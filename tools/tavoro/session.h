// One run of the tool: the open link, the printer and the checked library call.
#pragma once

#include <memory>
#include <string>

#include "failure.h"
#include "invocation.h"
#include "output.h"

namespace tavoro::cli {

class EmbeddedReader;

class Session {
public:
    explicit Session(Options options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the link the options name; throws ConnectFailed or UsageError.
    void connect();
    // Closes the link and opens the same one again (a reader that went away
    // and came back); throws ConnectFailed.
    void reopen();

    const Options& options() const { return m_options; }
    const Printer& printer() const { return m_printer; }
    LinkType linkType() const { return m_linkType; }

    // Throws StepFailed, with the cause the library recorded, unless `succeeded`.
    void require(const char* step, bool succeeded) const;
    // The failure of `step` as the library recorded it; ask right after the call.
    StepFailed failureOf(const char* step) const;

private:
    void close();
    void openLink();

    Options m_options;
    Printer m_printer;
    LinkType m_linkType = LinkType::Tcp;
    std::string m_host;  // the TCP endpoint connect() chose (the embedded reader's too)
    uint16_t m_port = 0;
    bool m_tcpOpen = false;
    bool m_serialOpen = false;
    std::unique_ptr<EmbeddedReader> m_simulator;
};

}  // namespace tavoro::cli
