// GS1 identifiers in EPC binary form: the EPC bank of a tag (the bytes after
// the PC word, as a tag record holds them) decoded into the GS1 key and its
// URIs, and encoded back from the key's parts or from an EPC URI.
//
//   auto epc = tavoro::tagdata::decodeHex("3074257BF7194E4000001A85");
//   if (!epc) { std::cerr << epc.error().message() << "\n"; return 1; }
//   epc->tagUri();           // urn:epc:tag:sgtin-96:3.0614141.812345.6789
//   epc->keyFields();        // {{"gtin","80614141123458"},{"serial","6789"}}
//
//   Gs1Parts parts;          // filter 3, a 7-digit company prefix
//   parts.filter = 3; parts.prefixLength = 7;
//   parts.key = "80614141123458"; parts.serial = "6789";
//   auto written = tavoro::tagdata::encode(Scheme::Sgtin96, parts);
//   written->bytes;          // 12 bytes for the EPC bank, whole 16-bit words
//
// Errors are values (Result<T>, shaped as tavoro::Reader's): a refusal says
// what was refused and why in words, and nothing is produced.
//
// Standard library only, no platform code: it builds in every target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavoro::tagdata {

// ---- Errors -----------------------------------------------------------------

enum class Errc : int32_t {
    Ok = 0,
    NotGs1Epc,          // the header is none of the schemes below (the EPC is some other data)
    BadEncoding,        // a known header, but the bits are no valid value of its scheme
    BadCheckDigit,      // a GTIN, SSCC, GLN or GRAI whose last digit is not its check digit
    BadPrefixLength,    // company prefix length outside 6..12
    BadCharacter,       // a character outside what the field carries
    OutOfRange,         // a value too long or too large for the scheme (or with leading zeros)
    BadSyntax,          // a URI or argument that is not of the expected form
};

struct Error {
    Errc code = Errc::Ok;
    std::string subject;  // what was refused, e.g. "serial \"0123\"" or "EPC E28011..."
    std::string reason;   // why, in words

    // "serial \"0123\": sgtin-96 carries ..." (subject, then reason).
    std::string message() const;
};

struct BadResultAccess : std::logic_error {
    explicit BadResultAccess(const Error& error)
        : std::logic_error("value() of a failed Result: " + error.message()), error(error) {}
    Error error;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() & { check(); return *value_; }
    const T& value() const& { check(); return *value_; }
    T&& value() && { check(); return std::move(*value_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Errc::Ok with nothing else set when the call succeeded.
    const Error& error() const { return error_; }

private:
    void check() const {
        if (!value_) throw BadResultAccess(error_);
    }
    std::optional<T> value_;
    Error error_;
};

// ---- Schemes ----------------------------------------------------------------

enum class Scheme {
    Sgtin96,
    Sgtin198,
    Sscc96,
    Sgln96,
    Sgln195,
    Grai96,
    Grai170,
    Giai96,
    Giai202,
    Gid96,
};

// "sgtin-96", as the tag URI writes it.
std::string_view schemeName(Scheme scheme);
// The scheme of a name as schemeName writes it.
std::optional<Scheme> schemeNamed(std::string_view name);
// The scheme a header byte (the EPC's first) names, if any: a cheap test
// before decoding an EPC that is most likely no GS1 EPC.
std::optional<Scheme> schemeOfHeader(uint8_t header);
// Bits of the binary encoding (96, 198, ...); the EPC bank holds them in
// whole 16-bit words, the rest of the last word zero.
int schemeBits(Scheme scheme);

// ---- Decoded EPC ------------------------------------------------------------

struct Epc {
    Scheme scheme = Scheme::Sgtin96;
    int filter = 0;              // 0..7; GID-96 has none: -1
    // Digits of the GS1 company prefix (6..12 of them, as the partition says);
    // GID-96: the general manager number in decimal.
    std::string companyPrefix;
    // sgtin: the indicator digit then the item reference; sscc: the extension
    // digit then the serial reference; sgln: location reference; grai: asset
    // type; giai: individual asset reference; gid: object class.
    std::string reference;
    // sgtin, grai, gid: the serial; sgln: the extension ("0" for none);
    // sscc, giai: empty.
    std::string serial;
    // The binary encoding, whole 16-bit words (12 bytes for a -96 scheme,
    // 26 for sgtin-198, ...).
    std::vector<uint8_t> bytes;

    std::string hex() const;             // bytes in upper-case hex
    std::string pureIdentityUri() const; // urn:epc:id:sgtin:0614141.812345.6789
    std::string tagUri() const;          // urn:epc:tag:sgtin-96:3.0614141.812345.6789
    std::string elementString() const;   // (01)80614141123458(21)6789; empty for GID-96
    std::string digitalLinkUri() const;  // https://id.gs1.org/01/80614141123458/21/6789; empty for GID-96

    // The GS1 key by its short name, then its qualifiers, in this order:
    // sgtin {gtin, serial}; sscc {sscc}; sgln {gln, extension}; grai {grai
    // (the 14 digits), serial}; giai {giai}; gid {manager, class, serial}.
    std::vector<std::pair<std::string, std::string>> keyFields() const;
};

// ---- Decoding ---------------------------------------------------------------

// The EPC bank's bytes after the PC word. Bytes past the scheme's bits must
// be zero (a PC length longer than the EPC); fewer than the scheme needs are
// refused. An unknown header is Errc::NotGs1Epc.
Result<Epc> decode(const uint8_t* data, std::size_t size);
Result<Epc> decode(const std::vector<uint8_t>& bytes);
// Hex digits, either case, spaces and dashes between bytes allowed.
Result<Epc> decodeHex(std::string_view hex);

// ---- Encoding ---------------------------------------------------------------

struct Gs1Parts {
    int filter = 0;
    int prefixLength = 0;  // digits of the GS1 company prefix, 6..12
    // sgtin: GTIN-14, -13, -12 or -8 (padded to 14 with leading zeros);
    // sscc: 18 digits; sgln: GLN, 13 digits; grai: 14 digits starting with 0
    // (or the 13 after it); giai: the whole GIAI.
    std::string key;
    // sgtin, grai: serial; sgln: extension (empty means "0", none).
    std::string serial;
};

// Every check digit is checked; nothing is produced on a refusal. GID-96
// has no GS1 key: encodeUri("urn:epc:id:gid:M.C.S") encodes it.
Result<Epc> encode(Scheme scheme, const Gs1Parts& parts);

// A tag URI (urn:epc:tag:sgtin-96:3.0614141.812345.6789) or a pure-identity
// URI (urn:epc:id:sgtin:0614141.812345.6789). A pure-identity URI names no
// scheme size nor filter: the -96 scheme when the value fits it, else the
// longer one, with filterForPureIdentity (0..7).
Result<Epc> encodeUri(std::string_view uri, int filterForPureIdentity = 0);

// The GS1 check digit of a string of digits (the digit that would follow it).
char checkDigit(std::string_view digits);

}  // namespace tavoro::tagdata
