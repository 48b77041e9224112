// The console on an HTTP server of its own, fed by the test over stdin, for
// browser tests of the page that need no readers: sorting, filtering,
// confirmations, the token prompt, layout while rows stream in.
//
//   console_host --readers a,b [--listen HOST] [--token-env NAME] [--open-view]
//                [--refresh-ms N] [--tags-per-reader N]
//
// Prints "port N" once listening. Each stdin line is one JSON object:
//   {"read": {"reader", "epc", "antenna", "rssi"}}      a tag read, now
//   {"state": {"reader", "state", "error"}}            a state change, now
//   {"reply": {...}}                                   what commands answer from now on
// Every command the dispatcher gets is printed as {"reader", "command"}.
// Ends at end of input (or by SIGTERM, without ceremony).
#include "console.h"

#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

using namespace tavoro::gateway::console;

namespace {

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');) parts.push_back(part);
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> readers;
    ConsoleSettings settings;
    settings.refresh = std::chrono::milliseconds(200);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--readers" && hasValue) readers = split(argv[++i]);
        else if (arg == "--listen" && hasValue) settings.listenHost = argv[++i];
        else if (arg == "--token-env" && hasValue) {
            const char* token = std::getenv(argv[++i]);
            settings.token = token ? token : "";
        } else if (arg == "--open-view") settings.openView = true;
        else if (arg == "--refresh-ms" && hasValue) settings.refresh = std::chrono::milliseconds(std::stoi(argv[++i]));
        else if (arg == "--tags-per-reader" && hasValue) settings.limits.tagsPerReader = std::stoul(argv[++i]);
        else {
            std::cerr << "console_host: unknown argument " << arg << "\n";
            return 2;
        }
    }

    std::mutex lock;
    nlohmann::json reply = {{"ok", true}};
    LiveView view(readers, settings.limits);
    Console console(settings, {"test", {{"power", "integer dBm"}, {"region", "region code"}}}, view,
                    [&](const std::string& reader, const nlohmann::json& command) {
                        std::lock_guard<std::mutex> hold(lock);
                        std::cout << nlohmann::json{{"reader", reader}, {"command", command}}.dump() << std::endl;
                        return reply;
                    });
    httplib::Server server;
    console.registerRoutes(server);
    const int port = server.bind_to_any_port(settings.listenHost);
    if (port <= 0) {
        std::cerr << "console_host: cannot listen on " << settings.listenHost << "\n";
        return 1;
    }
    std::thread serving([&] { server.listen_after_bind(); });
    {
        std::lock_guard<std::mutex> hold(lock);
        std::cout << "port " << port << std::endl;
    }

    for (std::string line; std::getline(std::cin, line);) {
        const auto message = nlohmann::json::parse(line, nullptr, false);
        const auto now = Clock::now();
        if (message.contains("read")) {
            const auto& r = message["read"];
            view.recordRead(r["reader"], {r["epc"], "3000", r["antenna"], r["rssi"], now});
        } else if (message.contains("state")) {
            const auto& s = message["state"];
            view.recordState(s["reader"], {s["state"], now, s.value("error", ""), s.value("reconnects", 0u)});
        } else if (message.contains("reply")) {
            std::lock_guard<std::mutex> hold(lock);
            reply = message["reply"];
        } else {
            std::cerr << "console_host: cannot use the line " << line << "\n";
        }
    }
    console.stop();
    server.stop();
    serving.join();
    return 0;
}
