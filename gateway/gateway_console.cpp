/*
 * Translates the gateway's events, reader names and setting table into the console's own types.
 * Parts builds the live view first and the console on top of it; the constructor then subscribes,
 * fills in the states from a snapshot, and hands the gateway its routes and view check. Those
 * callbacks keep references to the view or to this object, so both must outlive their use.
 */
#include "gateway_console.h"

#include "gateway.h"
#include "read_format.h"
#include "reader_settings.h"

namespace tavoro::gateway::console {

namespace {

std::vector<std::string> readerNames(const GatewayConfig& config) {
    std::vector<std::string> names;
    for (const auto& reader : config.readers) names.push_back(reader.name);
    return names;
}

// Only the id comes from the configuration; a row added to readerSettings() shows up here by
// itself.
GatewayFacts factsOf(const GatewayConfig& config) {
    GatewayFacts facts{config.id, {}};
    for (const auto& row : readerSettings()) facts.settings.push_back({row.name, row.valueText});
    return facts;
}

ReaderState stateOf(const ReaderStatus& status) {
    return {stateName(status.state), status.since, status.error, status.reconnects};
}

}  // namespace

struct GatewayConsole::Parts {
    Parts(Gateway& gateway, ConsoleSettings settings)
        : view(readerNames(gateway.config()), settings.limits),
          console(std::move(settings), factsOf(gateway.config()), view,
                  [&gateway](const std::string& reader, const nlohmann::json& command) {
                      return gateway.commands().run(command, reader);
                  }) {}

    // Order matters: the console is built with a reference to the view, and the subscription,
    // declared last, is destroyed before the view its callback writes to.
    LiveView view;
    Console console;
    EventHub::Subscription subscription;
};

GatewayConsole::GatewayConsole(Gateway& gateway, ConsoleSettings settings)
    : parts_(std::make_unique<Parts>(gateway, std::move(settings))) {
    LiveView& view = parts_->view;
    // Runs on the reader's thread for every read: a copy under the reader's
    // own lock in the view, nothing more.
    parts_->subscription = gateway.events().subscribe([&view](const GatewayEvent& event) {
        if (const auto* read = std::get_if<ReadPublished>(&event)) {
            const TagReport& report = read->report;
            // High byte first: a pc of 0x3000 becomes the text "3000".
            const Bytes pc = {static_cast<uint8_t>(report.pc >> 8), static_cast<uint8_t>(report.pc)};
            TagSighting sighting{upperHex(report.epc), upperHex(pc), report.antenna,
                                 report.rssiTenths / 10.0, report.time, static_cast<uint64_t>(read->count), {}};
            // Decoded only when called, giving JSON null if there is no GS1 form. It refers to the
            // event's report, so it must not be called after this callback returns.
            sighting.gs1 = [&report] {
                auto gs1 = gs1Object(report.epc);
                return gs1 ? nlohmann::json(std::move(*gs1)) : nlohmann::json();
            };
            view.recordRead(read->reader, sighting);
        } else if (const auto* changed = std::get_if<ReaderStateChanged>(&event)) {
            view.recordState(changed->reader, stateOf(changed->status));
        } else if (const auto* reloaded = std::get_if<ReadersChanged>(&event)) {
            // A reader the reload replaced keeps its name, so its row and tag table stay.
            view.setReaders(reloaded->readers);
        }
    });
    // After subscribing, so that no change falls between the two.
    for (const auto& reader : gateway.snapshot().readers) view.recordState(reader.name, stateOf(reader.status));
    gateway.addHttpRoutes([this](httplib::Server& server) { parts_->console.registerRoutes(server); });
    gateway.setHttpViewCheck([this](const httplib::Request& request, httplib::Response& response) {
        return parts_->console.mayView(request, response);
    });
}

// May follow an explicit stop(), so the console's stop() has to bear a second call.
GatewayConsole::~GatewayConsole() { stop(); }

void GatewayConsole::stop() { parts_->console.stop(); }

}  // namespace tavoro::gateway::console
