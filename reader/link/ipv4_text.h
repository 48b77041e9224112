// Dotted-decimal IPv4 text, as TCPConnect accepts it.
#pragma once

#include <cstdint>

namespace tavoro {

// Parses exactly four decimal parts 0..255 separated by single dots, with
// white space allowed around the whole. A part may be padded with zeros only
// where other programs' address parsers, which read a leading zero as octal,
// read the same number ("001", "007"); "010" (8 or 10) and "08" are refused,
// as the host meant one host and could reach another.
// On success stores the address bytes in network order and returns true;
// otherwise leaves `octets` untouched and, when `reason` is given, points it
// to a sentence saying why.
bool parseDottedIPv4(const char* text, uint8_t octets[4], const char** reason = nullptr);

}  // namespace tavoro
