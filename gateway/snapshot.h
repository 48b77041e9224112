// The gateway's state at one moment, and what is made of it: the retained
// status payload of a reader, /healthz and /metrics.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "disk_queue.h"
#include "events.h"
#include "mqtt_forwarder.h"

namespace tavoro::gateway {

struct ReaderSnapshot {
    std::string name;
    std::string address;
    ReaderStatus status;
    uint64_t reportsTaken = 0;
    uint64_t lastSeq = 0;
    uint64_t overruns = 0;
    uint64_t skippedSeqs = 0;  // seqs the start skipped: the previous run's, in no record
};

struct GatewaySnapshot {
    std::string gateway;
    std::string brokerUrl;
    std::string brokerError;
    ForwarderCounts mqtt;
    QueueCounts queue;
    std::string queueError;  // why the queue cannot be written, or empty
    std::vector<ReaderSnapshot> readers;
    std::map<std::pair<std::string, bool>, uint64_t> commands;
};

// {"state": "online", "since": "2025-...Z", "error": null}
nlohmann::ordered_json statusObject(const ReaderStatus& status);

// Healthy when the broker is connected, the queue can be written and every
// reader is online.
bool healthy(const GatewaySnapshot& snapshot);
nlohmann::ordered_json healthObject(const GatewaySnapshot& snapshot);

// The Prometheus text exposition format.
std::string metricsText(const GatewaySnapshot& snapshot);

}  // namespace tavoro::gateway
