// Watches two readers at once with the C++ API (reader/cpp/tavoro_reader.h):
// each its own tavoro::Reader, with its own link, worker and reconnect
// policy, its tags delivered by callback while the main thread waits.
//
//   example-two-readers ENDPOINT ENDPOINT [SECONDS]
//   example-two-readers 192.168.1.200:6000 /dev/ttyUSB0 10
//
// An endpoint is HOST:PORT for TCP (an IPv4 address or a host name), or a serial device. Exit status 0, or
// 1 for bad arguments, 3 when a reader cannot be reached, 4 when a command
// or an inventory fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader/cpp/tavoro_reader.h"

namespace {

struct Watched {
    std::string name;
    std::mutex lock;
    std::map<std::string, unsigned> reads;  // EPC -> reads
};

int fail(const std::string& name, const tavoro::Error& error, int status) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.message().c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ENDPOINT ENDPOINT [SECONDS]\n", argv[0]);
        return 1;
    }
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    Watched watched[2];
    std::vector<tavoro::Reader> readers;
    std::vector<tavoro::Inventory> inventories;

    for (int i = 0; i < 2; ++i) {
        Watched& w = watched[i];
        w.name = std::string("reader ") + char('A' + i);
        tavoro::Result<tavoro::Endpoint> endpoint = tavoro::Endpoint::parse(argv[1 + i]);
        if (!endpoint) return fail(w.name, endpoint.error(), 1);

        tavoro::ReaderOptions options;
        options.ringCapacity = 1024;                   // popped at once: a small ring will do
        options.reconnect = tavoro::ReconnectPolicy{};  // through reader restarts, resuming the inventory
        options.onLinkChange = [&w](const tavoro::LinkStatus& status) {
            std::printf("%s: link %s%s%s\n", w.name.c_str(), tavoro::toString(status.state),
                        status.cause.empty() ? "" : ": ", status.cause.c_str());
        };
        tavoro::Result<tavoro::Reader> reader = tavoro::Reader::connect(*endpoint, options);
        if (!reader) return fail(w.name, reader.error(), 3);

        tavoro::Result<tavoro::ReaderInfo> info = reader->info();
        if (!info) return fail(w.name, info.error(), 4);
        std::printf("%s at %s: software %s, device id 0x%08X, %d C\n", w.name.c_str(),
                    endpoint->text().c_str(), info->softwareVersion.c_str(),
                    static_cast<unsigned>(info->deviceId), static_cast<int>(info->temperatureC));

        tavoro::InventoryOptions inventoryOptions;
        inventoryOptions.onTag = [&w](const tavoro::TagRead& tag) {
            std::lock_guard<std::mutex> guard(w.lock);
            ++w.reads[tavoro::hex(tag.epc)];
        };
        tavoro::Result<tavoro::Inventory> inventory = reader->startInventory(inventoryOptions);
        if (!inventory) return fail(w.name, inventory.error(), 4);
        readers.push_back(std::move(reader).value());
        inventories.push_back(std::move(inventory).value());
    }

    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    int status = 0;
    for (int i = 0; i < 2; ++i) {
        tavoro::Result<void> stopped = inventories[size_t(i)].stop();
        if (!stopped) status = fail(watched[i].name, stopped.error(), 4);
        const tavoro::InventoryStats stats = inventories[size_t(i)].stats();
        std::lock_guard<std::mutex> guard(watched[i].lock);
        std::printf("%s: %llu reads, %zu distinct tags, %u link losses\n", watched[i].name.c_str(),
                    static_cast<unsigned long long>(stats.reads), watched[i].reads.size(),
                    readers[size_t(i)].linkStatus().losses);
        for (const auto& [epc, reads] : watched[i].reads)
            std::printf("  %s  %u\n", epc.c_str(), reads);
    }
    return status;
}
