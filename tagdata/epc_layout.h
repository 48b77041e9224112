// The binary layout of each scheme, shared by the decoder, the encoder and
// the text forms (internal to the library).
#pragma once

#include "tagdata/tag_data.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tavoro::tagdata::layout {

enum class Family { Sgtin, Sscc, Sgln, Grai, Giai, Gid };

// How the field after the partitioned pair is stored.
enum class TailKind {
    None,     // sscc: reserved zero bits; giai: nothing
    Integer,  // decimal without leading zeros, below 2^tailBits
    Chars,    // up to tailChars 7-bit characters, zero-filled
};

struct SchemeLayout {
    Scheme scheme;
    uint8_t header;
    std::string_view name;       // "sgtin-96"
    Family family;
    int bits;                    // of the whole encoding
    int partitionedBits;         // company prefix + the reference after it
    TailKind tail;
    int tailBits;                // sscc: the reserved bits
    int tailChars;
    // The scheme that carries what this one's integer field cannot
    // (sgtin-96 -> sgtin-198), or this one when there is none.
    Scheme longer;
};

const SchemeLayout& layoutOf(Scheme scheme);
const SchemeLayout* layoutOfHeader(uint8_t header);
Family familyOf(Scheme scheme);
std::string_view familyName(Family family);  // "sgtin", as the pure-identity URI writes it

// Company prefix bits by partition (6 - partition + 6 digits); the partition
// is 12 - digits.
int companyPrefixBits(int partition);
// Digits of the reference after a company prefix of prefixDigits, for the
// families whose reference is a fixed run of digits (sgtin, sscc, sgln,
// grai); giai: the most characters of its asset reference.
int referenceDigits(Family family, int prefixDigits);

// The GS1 characters an alphanumeric field carries (82 of them).
bool isGs1Character(char c);
// ... and the ones a URI writes as %XX.
bool isEscapedInUri(char c);

// The fields as they go into the bits, every one checked against the scheme.
// On success out.bytes holds the encoding.
Result<Epc> pack(Epc fields);

// Numbers of a field: decimal without leading zeros (or "0") below 2^bits.
bool isCanonicalInteger(std::string_view text, int bits);
// Why a -96 field refuses a value, in words, e.g. "sgtin-96 carries a serial
// of digits without leading zeros, at most 274877906943".
std::string integerFieldRule(const SchemeLayout& layout, std::string_view field, int bits);
// Why a character field refuses a value, or empty when it carries it.
std::pair<Errc, std::string> charFieldRefusal(const SchemeLayout& layout, std::string_view field,
                                              std::string_view value, int maxChars);

std::string quoted(std::string_view text);
std::string hexOf(const uint8_t* data, std::size_t size);  // upper case  // "\"text\"", control characters as \xNN

}  // namespace tavoro::tagdata::layout
