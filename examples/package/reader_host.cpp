// A program of another project on the C++ API, with the C API's version
// call beside it: connects to the reader named on the command line, prints
// its identity and how many distinct tags one second of inventory saw.
//
//   reader-host 192.168.1.200:6000    (or a serial device: /dev/ttyUSB0)
//
// Exit status: 0 done, 2 usage or a refused endpoint, 3 no connection,
// 4 a command failed.
#include <tavoro.h>
#include <tavoro_reader.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: reader-host HOST:PORT | DEVICE\n");
        return 2;
    }
    const tavoro::Result<tavoro::Endpoint> endpoint = tavoro::Endpoint::parse(argv[1]);
    if (!endpoint) {
        std::fprintf(stderr, "%s\n", endpoint.error().message().c_str());
        return 2;
    }
    tavoro::Result<tavoro::Reader> reader = tavoro::Reader::connect(*endpoint);
    if (!reader) {
        std::fprintf(stderr, "%s\n", reader.error().message().c_str());
        return 3;
    }
    const tavoro::Result<tavoro::ReaderInfo> info = reader->info();
    if (!info) {
        std::fprintf(stderr, "%s\n", info.error().message().c_str());
        return 4;
    }
    std::printf("library %s, reader %s, software %s\n", TavoroGetLibraryVersion(),
                endpoint->text().c_str(), info->softwareVersion.c_str());

    tavoro::Result<tavoro::Inventory> inventory = reader->startInventory();
    if (!inventory) {
        std::fprintf(stderr, "%s\n", inventory.error().message().c_str());
        return 4;
    }
    std::set<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        const tavoro::Result<tavoro::TagRead> tag = inventory->pop(std::chrono::milliseconds(100));
        if (tag) seen.insert(tavoro::hex(tag->epc));
    }
    const tavoro::Result<void> stopped = inventory->stop();
    if (!stopped) {
        std::fprintf(stderr, "%s\n", stopped.error().message().c_str());
        return 4;
    }
    std::printf("%zu distinct tags\n", seen.size());
    return 0;
}
