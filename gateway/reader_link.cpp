/*
 * Writes a reader's address as text, with IPv6 hosts bracketed to set off the port.
 */
#include "reader_link.h"

namespace tavoro::gateway {

std::string ReaderAddress::text() const {
    if (kind == Kind::Serial) return device;
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace tavoro::gateway
