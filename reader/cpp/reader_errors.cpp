// Errors in words, endpoints and the small value helpers of the C++ API.
#include <cstdio>
#include <cstring>

#include "reader/cpp/tavoro_reader.h"
#include "reader/platform/host_name.h"
#include "reader/link/ipv4_text.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tavoro {

namespace {

// Only the low byte is printed, so a negative or wide value still gives two digits: -1 becomes
// 0xFF. The four characters and their terminator fit the buffer.
std::string hexByte(int32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value & 0xFF));
    return text;
}

// Both platform branches end with the number in parentheses, so the code survives even when the
// system has no words for it.
std::string systemErrorText(int32_t error) {
#if defined(_WIN32)
    char text[256] = {};
    // Inserts are ignored because no arguments are passed for them. On failure the call returns 0,
    // which leaves words empty and selects the "system error" fallback below.
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string words(text, length);
    // System messages usually end in a full stop and a line break. They are stripped so that the
    // error number can follow on the same line.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.'))
        words.pop_back();
    return (words.empty() ? "system error" : words) + " (error " + std::to_string(error) + ")";
#else
    char buffer[256] = {};
    // GNU strerror_r returns its text, which need not be the buffer.
    const char* words = strerror_r(error, buffer, sizeof buffer);
    return std::string(words) + " (errno " + std::to_string(error) + ")";
#endif
}

// Returns string literals, so the pointer stays valid and nobody frees it. A value outside -1 to
// -6, 0 included, gets the general wording.
const char* transactionText(int32_t result) {
    switch (result) {
        case -1: return "the request could not be written";
        case -2: return "no reply came";
        case -3: return "bytes came, but no valid reply frame";
        case -4: return "the reply answered another command";
        case -5: return "the request does not fit one frame";
        case -6: return "the reply is longer than the call takes";
        default: return "the exchange failed";
    }
}

struct TagErrorWords {
    int32_t code;
    const char* words;
};

// The codes the reader family uses in the second reply byte of tag access.
constexpr TagErrorWords kTagErrors[] = {
    {0x03, "past the end of the bank, or no such bank"},
    {0x04, "memory locked"},
    {0x09, "no tag matches the filter"},
    {0x0A, "wrong password, or an all-zero kill password"},
    {0x0F, "non-specific tag error"},
};

// Gives the part of Error::message() after the colon. The switch has no default: a value that
// matches no case drops to "unknown error" at the end, and a compiler can warn when a new Errc is
// left out.
std::string reason(const Error& error) {
    switch (error.code) {
        case Errc::Ok: return "no error";
        case Errc::InvalidArgument:
            // The cause replaces the general sentence here, which is how the reasons given by
            // Endpoint::parse reach the user.
            return error.cause.empty() ? "the arguments cannot be sent; nothing was sent" : error.cause;
        case Errc::ConnectFailed: {
            std::string text = error.cause.empty() ? "could not connect" : error.cause;
            // A systemError of 0 means that there is no system code to report, so nothing is
            // appended.
            if (error.systemError != 0) text += ": " + systemErrorText(error.systemError);
            return text;
        }
        case Errc::ConnectTimedOut: return "no connection within the time-out";
        case Errc::LinkDown:
            return "the reader is not online" + (error.cause.empty() ? "" : " (" + error.cause + ")");
        case Errc::LinkLost:
            return "the link was lost" + (error.cause.empty() ? "" : ": " + error.cause) +
                   (error.systemError != 0 ? ", " + systemErrorText(error.systemError) : "");
        case Errc::Transaction: return transactionText(error.transactionResult);
        case Errc::ReplyRefused:
            // A positive tag error takes precedence over the reader status; with zero or less only
            // the status is reported.
            if (error.tagError > 0) {
                std::string text = "the tag answered " + tagErrorText(error.tagError);
                // Status 1 adds nothing to a tag error and is left out. Tag error 4 with status 1
                // reads "the tag answered tag error 0x04 (memory locked)"; with status 2, "
                // (reader status 0x02)" follows.
                if (error.status != 1) text += " (reader status " + hexByte(error.status) + ")";
                return text;
            }
            return "the reader refused the command (status " + hexByte(error.status) + ")";
        case Errc::ReplyUnusable: return "the reply is too short or inconsistent to decode";
        case Errc::NotAcknowledged: return "the reader did not acknowledge the stop";
        case Errc::InventoryRunning: return "a continuous inventory runs: stop it first";
        case Errc::WorkerFailed: return "the inventory thread could not be started";
        case Errc::TimedOut: return "no tag within the time given";
        case Errc::Stopped: return "the inventory was stopped and every report taken";
        case Errc::Closed: return "the reader was closed";
    }
    return "unknown error";
}

}  // namespace

// A code missing from kTagErrors still yields its number: 0x09 gives "tag error 0x09 (no tag
// matches the filter)", 0x10 just "tag error 0x10".
std::string tagErrorText(int32_t tagError) {
    for (const TagErrorWords& known : kTagErrors)
        if (known.code == tagError) return "tag error " + hexByte(tagError) + " (" + known.words + ")";
    return "tag error " + hexByte(tagError);
}

// Builds "context (command): reason". An empty context becomes "tavoro", and command 0 counts as
// no command, so a bare error without a code reads "tavoro: no error".
std::string Error::message() const {
    std::string text = context.empty() ? "tavoro" : context;
    if (command != 0) text += " (" + hexByte(command) + ")";
    return text + ": " + reason(*this);
}

// Two upper-case digits per byte, high nibble first and without separators: the bytes 0x0A, 0xF3
// give "0AF3". No bytes give an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

const char* toString(LinkState state) {
    switch (state) {
        case LinkState::Connecting: return "connecting";
        case LinkState::Online: return "online";
        case LinkState::Lost: return "lost";
        case LinkState::Closed: return "closed";
    }
    return "unknown";
}

TagFilter TagFilter::epc(const std::vector<uint8_t>& epcBytes) {
    TagFilter filter;
    filter.bank = MemoryBank::Epc;
    // The EPC bank opens with a 16-bit CRC and a 16-bit protocol control word, so the EPC itself
    // starts at bit 32.
    filter.startBit = 32;
    // The length is counted in bits: a 12-byte EPC gives 96.
    filter.bitCount = static_cast<uint16_t>(epcBytes.size() * 8);
    filter.data = epcBytes;
    return filter;
}

// Checks nothing; parse() validates before it calls this. An IPv6 host is stored without brackets,
// because text() adds them.
Endpoint Endpoint::tcp(std::string host, uint16_t port) {
    Endpoint endpoint;
    endpoint.kind = Kind::Tcp;
    endpoint.host = std::move(host);
    endpoint.port = port;
    return endpoint;
}

Endpoint Endpoint::serial(std::string device) {
    Endpoint endpoint;
    endpoint.kind = Kind::Serial;
    endpoint.device = std::move(device);
    return endpoint;
}

// Text with a colon and no slash or backslash is taken as HOST:PORT, everything else as a serial
// device: "COM3" and "/dev/ttyUSB0" are serial, "reader1:4001" is TCP.
Result<Endpoint> Endpoint::parse(std::string_view text) {
    // Every refusal quotes the whole input as context and carries its own cause, so the caller can
    // show message() unchanged.
    const auto refused = [&](std::string why) {
        Error invalid;
        invalid.code = Errc::InvalidArgument;
        invalid.context = "endpoint \"" + std::string(text) + "\"";
        invalid.cause = std::move(why);
        return invalid;
    };
    if (text.empty()) return refused("empty: give HOST:PORT or a serial device");
    // The system would read a device path only up to it, and open another device.
    if (text.find('\0') != std::string_view::npos) return refused("the text holds a NUL byte");
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:4001"
    // splits into "[::1]" and "4001".
    const size_t colon = text.rfind(':');
    // A path may hold colons (/dev/serial/by-path/...:1.0); a device name has none.
    if (colon == std::string_view::npos || text.find('/') != std::string_view::npos ||
        text.find('\\') != std::string_view::npos)
        return serial(std::string(text));

    std::string host(text.substr(0, colon));
    if (host.empty()) return refused("no host before the port");
    // Matching both ends takes at least two characters, so the size() - 2 below cannot wrap, even
    // for a lone "[".
    const bool bracketed = host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
        if (!link::isIPv6Address(host)) return refused("\"" + host + "\" is not an IPv6 address");
    } else if (link::isIPv6Address(host) || host.front() == '[') {
        // An opening bracket without its partner also lands here: "[::1]" with no port splits at
        // its last colon and leaves the host "[:".
        return refused("an IPv6 address is written in brackets: [" + host + "]:PORT");
    } else if (host.find_first_not_of("0123456789. \t") == std::string::npos) {
        // Digits and dots are meant as an address, and must be one.
        uint8_t octets[4];
        const char* why = "";
        // The octets serve only as a check; the endpoint keeps the host as text.
        if (!parseDottedIPv4(host.c_str(), octets, &why)) return refused(std::string("not an IPv4 address: ") + why);
    } else if (!link::isHostName(host)) {
        return refused("\"" + host + "\" is not an IPv4 address or a host name");
    }
    const std::string_view portText = text.substr(colon + 1);
    if (portText.empty()) return refused("no port after the colon");
    if (portText.find_first_not_of("0123456789") != std::string_view::npos)
        return refused("the port \"" + std::string(portText) + "\" is not a number");
    // The length is limited before the conversion: five digits reach at most 99999, which cannot
    // overflow port. Leading zeros count, so "00080" is port 80 but "000080" is refused.
    if (portText.size() > 5) return refused("port out of range (1 to 65535)");
    uint32_t port = 0;
    for (char c : portText) port = port * 10 + uint32_t(c - '0');
    // Catches 0 and the five-digit values above 65535, so the cast to uint16_t below loses
    // nothing.
    if (port < 1 || port > 65535) return refused("port out of range (1 to 65535)");
    return tcp(host, static_cast<uint16_t>(port));
}

// Writes the form that parse() reads. A colon in the host marks an IPv6 address, which gets its
// brackets back: host "::1" with port 4001 gives "[::1]:4001".
std::string Endpoint::text() const {
    if (kind != Kind::Tcp) return device;
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace tavoro
