// The web console of one running gateway: its live view follows the
// gateway's events (reader states, every read), its actions go through the
// gateway's command dispatcher, and its routes join the gateway's HTTP
// server through Gateway::addHttpRoutes.
#pragma once

#include "console.h"

#include <memory>

namespace tavoro::gateway {
class Gateway;
}

namespace tavoro::gateway::console {

class GatewayConsole {
public:
    // Subscribes to the gateway's events and adds the console's routes;
    // call before Gateway::start().
    GatewayConsole(Gateway& gateway, ConsoleSettings settings);
    ~GatewayConsole();
    GatewayConsole(const GatewayConsole&) = delete;
    GatewayConsole& operator=(const GatewayConsole&) = delete;

    // Ends the open event streams; call before stopping the gateway.
    void stop();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace tavoro::gateway::console
