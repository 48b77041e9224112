// The gateway's HTTP side on any bytes a client sends on one connection:
// the gateway's server (its request screening: Host names, body bounds,
// the answer to a handler that throws) with the web console's routes, its
// access rules (a token configured), its actions and its event stream, fed
// through a stream in memory instead of a socket.
//
// Input: the raw bytes of one connection (any number of requests).
//
// Invariants asserted:
//  1. Nothing throws out of the server and nothing crashes; what is sent
//     back starts with a status line "HTTP/1.1 NNN".
//  2. No answer carries an exception's text (an EXCEPTION_WHAT header),
//     also from a route that throws.
//  3. An action reaches the dispatcher only when the input holds the
//     configured token, and only with a command object of a named reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <httplib.h>

#include "console.h"
#include "fuzz_support.h"
#include "http_server.h"

namespace {

using namespace tavoro::gateway;

const std::string kToken = "fuzz-token-7f3a";

// One connection's bytes in, the server's bytes out.
class MemoryStream : public httplib::Stream {
public:
    explicit MemoryStream(std::string input) : m_input(std::move(input)) {}
    std::string output;

    bool is_readable() const override { return m_read < m_input.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* buffer, size_t size) override {
        const size_t n = std::min(size, m_input.size() - m_read);
        std::memcpy(buffer, m_input.data() + m_read, n);
        m_read += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* data, size_t size) override {
        output.append(data, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    std::string m_input;
    size_t m_read = 0;
};

struct Rig {
    console::LiveView view{{"door-1", "door-2"}};
    int dispatched = 0;
    bool dispatchedBadly = false;
    std::unique_ptr<console::Console> console;
    std::unique_ptr<GatewayHttpServer> server;

    Rig() {
        console::ConsoleSettings settings;
        settings.listenHost = "127.0.0.1";
        settings.token = kToken;
        settings.refresh = std::chrono::milliseconds(100);
        view.recordRead("door-1", {"E2000017220A012345678901", "3000", 1, -48.5, console::Clock::now()});
        console = std::make_unique<console::Console>(
            settings, console::GatewayFacts{"dock", {{"power", "integer dBm"}}}, view,
            [this](const std::string& reader, const nlohmann::json& command) {
                ++dispatched;
                if (reader.empty() || !command.is_object()) dispatchedBadly = true;
                return nlohmann::json{{"id", command.value("id", nlohmann::json())}, {"ok", true}};
            });
        server = std::make_unique<GatewayHttpServer>(GatewayHttpServer::Limits{}, "127.0.0.1");
        console->registerRoutes(*server);
        server->Get("/throws", [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("inner"); });
        // The event stream ends at once: the fuzzer must not wait for refreshes.
        console->stop();
    }
};

Rig& rig() {
    static Rig* made = new Rig();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = rig();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const int dispatchedBefore = r.dispatched;
    r.dispatchedBadly = false;

    MemoryStream stream(input);
    r.server->serveStream(stream);

    const std::string& out = stream.output;
    if (!out.empty()) {
        FUZZ_CHECK(out.size() >= 12 && out.compare(0, 9, "HTTP/1.1 ") == 0);
        for (size_t i = 9; i < 12; ++i) FUZZ_CHECK(out[i] >= '0' && out[i] <= '9');
    }
    FUZZ_CHECK(out.find("\r\nEXCEPTION_WHAT:") == std::string::npos);  // a header; bodies escape CR LF
    FUZZ_CHECK(!r.dispatchedBadly);
    if (r.dispatched > dispatchedBefore) FUZZ_CHECK(input.find(kToken) != std::string::npos);
    return 0;
}
