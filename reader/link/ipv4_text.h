// Strict dotted-decimal IPv4 text, as TCPConnect accepts it.
#pragma once

#include <cstdint>

namespace tavoro {

// Parses exactly four decimal parts 0..255 separated by single dots, nothing
// before or after. A part with a leading zero ("010") is refused: inet_addr
// would read it as octal and connect to another host than the one written.
// On success stores the address bytes in network order and returns true;
// otherwise leaves `octets` untouched.
bool parseDottedIPv4(const char* text, uint8_t octets[4]);

}  // namespace tavoro
