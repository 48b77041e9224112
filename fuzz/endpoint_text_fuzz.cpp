// The C++ API's endpoint text (a command line, a configuration file):
// Endpoint::parse on any bytes, and the dotted-address parser under it.
// An accepted endpoint's text() parses to the same endpoint again (a port
// may have lost its leading zeros); a TCP one has a port 1..65535 and a host that is a dotted
// address, a host name or an IPv6 address (bracketed in the text, bare in
// host); refused text says what about it is wrong.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "reader/cpp/tavoro_reader.h"
#include "reader/platform/host_name.h"
#include "reader/link/ipv4_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    uint8_t octets[4] = {1, 2, 3, 4};
    const char* why = nullptr;
    if (!tavoro::parseDottedIPv4(text.c_str(), octets, &why)) {
        FUZZ_CHECK(why != nullptr && *why != '\0');
        FUZZ_CHECK(octets[0] == 1 && octets[1] == 2 && octets[2] == 3 && octets[3] == 4);
    }

    const tavoro::Result<tavoro::Endpoint> parsed = tavoro::Endpoint::parse(text);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().code == tavoro::Errc::InvalidArgument);
        FUZZ_CHECK(!parsed.error().cause.empty());
        FUZZ_CHECK(parsed.error().message().rfind("endpoint \"", 0) == 0);
        return 0;
    }
    const tavoro::Result<tavoro::Endpoint> again = tavoro::Endpoint::parse(parsed->text());
    FUZZ_CHECK(again && again->kind == parsed->kind && again->host == parsed->host &&
               again->port == parsed->port && again->device == parsed->device);
    if (parsed->kind == tavoro::Endpoint::Kind::Tcp) {
        FUZZ_CHECK(parsed->port >= 1);
        FUZZ_CHECK(tavoro::parseDottedIPv4(parsed->host.c_str(), octets) ||
                   tavoro::link::isHostName(parsed->host) || tavoro::link::isIPv6Address(parsed->host));
    } else {
        FUZZ_CHECK(!parsed->device.empty());
    }
    return 0;
}
