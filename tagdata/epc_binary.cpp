// The bit layouts: packing checked fields into the EPC bank's bytes and
// reading them back.
#include "tagdata/epc_layout.h"

#include <algorithm>
#include <array>

namespace tavoro::tagdata {
namespace layout {
namespace {

// In every row but gid-96, 8 header bits, 3 filter bits, 3 partition bits, the partitioned bits
// and the tail bits add up to the total: sgtin-96 is 8 + 3 + 3 + 44 + 38 = 96. The last column is
// the scheme a refused integer field is tried against; a row that names itself has no such
// alternative.
constexpr std::array<SchemeLayout, 10> kLayouts{{
    {Scheme::Sgtin96, 0x30, "sgtin-96", Family::Sgtin, 96, 44, TailKind::Integer, 38, 0, Scheme::Sgtin198},
    {Scheme::Sgtin198, 0x36, "sgtin-198", Family::Sgtin, 198, 44, TailKind::Chars, 140, 20, Scheme::Sgtin198},
    {Scheme::Sscc96, 0x31, "sscc-96", Family::Sscc, 96, 58, TailKind::None, 24, 0, Scheme::Sscc96},
    {Scheme::Sgln96, 0x32, "sgln-96", Family::Sgln, 96, 41, TailKind::Integer, 41, 0, Scheme::Sgln195},
    {Scheme::Sgln195, 0x39, "sgln-195", Family::Sgln, 195, 41, TailKind::Chars, 140, 20, Scheme::Sgln195},
    {Scheme::Grai96, 0x33, "grai-96", Family::Grai, 96, 44, TailKind::Integer, 38, 0, Scheme::Grai170},
    {Scheme::Grai170, 0x37, "grai-170", Family::Grai, 170, 44, TailKind::Chars, 112, 16, Scheme::Grai170},
    {Scheme::Giai96, 0x34, "giai-96", Family::Giai, 96, 82, TailKind::None, 0, 0, Scheme::Giai202},
    {Scheme::Giai202, 0x38, "giai-202", Family::Giai, 202, 188, TailKind::None, 0, 0, Scheme::Giai202},
    {Scheme::Gid96, 0x35, "gid-96", Family::Gid, 96, 0, TailKind::None, 0, 0, Scheme::Gid96},
}};

constexpr int kGidManagerBits = 28;
constexpr int kGidClassBits = 24;
constexpr int kGidSerialBits = 36;
constexpr int kCharBits = 7;

// An exponent of 0 gives 1, so decode's range check lets a reference of no digits hold nothing but
// zero.
uint64_t powerOfTen(int exponent) {
    uint64_t value = 1;
    for (int i = 0; i < exponent; ++i) value *= 10;
    return value;
}

std::string decimal(uint64_t value) { return std::to_string(value); }

// Restores the leading zeros the bits cannot hold: 42 in 6 digits becomes "000042". They matter
// because pack derives the partition from the length of the prefix text.
std::string zeroPadded(uint64_t value, int digits) {
    if (digits == 0) return "";  // a 12-digit prefix leaves a reference of none (its bits are zero)
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < digits) text.insert(0, digits - text.size(), '0');
    return text;
}

// True for empty text, so callers that need at least one digit check the length themselves.
bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and does not watch for overflow; callers check the characters and the length
// first. Empty text gives 0.
uint64_t digitsValue(std::string_view digits) {
    uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
}

// Fills a buffer from its first bit onwards. The size is rounded up to whole 16-bit words, so 198
// bits take 26 bytes, and it starts out zero, so skipped or unused bits need no writing.
class BitWriter {
public:
    explicit BitWriter(int bits) : bytes_(static_cast<std::size_t>((bits + 15) / 16 * 2), 0) {}
    // Writes the most significant bit first. Bits of the value above the field width are dropped
    // silently, so the range must be checked before the call.
    void put(uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i, ++position_) {
            if ((value >> i) & 1u) bytes_[position_ / 8] |= static_cast<uint8_t>(0x80u >> (position_ % 8));
        }
    }
    // Steps over the rest of the field, which stays zero: 3 characters in a 140-bit field use 21
    // bits and skip 119. The text must already be known to fit.
    void putChars(std::string_view text, int fieldBits) {
        for (char c : text) put(static_cast<uint8_t>(c), kCharBits);
        position_ += fieldBits - static_cast<int>(text.size()) * kCharBits;
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Reads back in the order BitWriter writes, most significant bit first. It holds a bare pointer,
// so the data must outlive the reader, and it does no bounds check of its own.
class BitReader {
public:
    explicit BitReader(const uint8_t* data) : data_(data) {}
    // The caller has checked that the scheme's bits are all there.
    uint64_t take(int bits) {
        uint64_t value = 0;
        for (int i = 0; i < bits; ++i, ++position_) {
            value = (value << 1) | ((data_[position_ / 8] >> (7 - position_ % 8)) & 1u);
        }
        return value;
    }
    std::size_t position() const { return position_; }

private:
    const uint8_t* data_;
    std::size_t position_ = 0;
};

Error refusal(Errc code, std::string subject, std::string reason) {
    return Error{code, std::move(subject), std::move(reason)};
}

// A fixed run of digits: exactly `digits` of them.
std::optional<Error> checkDigitRun(std::string_view field, std::string_view value, int digits,
                                   std::string_view what) {
    // Characters are checked before length, so "12x" is reported as a bad character whatever its
    // length. Empty text passes here and is then accepted only when no digits are expected, as
    // after a 12-digit prefix in sgln.
    if (!allDigits(value)) {
        return refusal(Errc::BadCharacter, std::string(field) + " " + quoted(value), "digits only");
    }
    if (static_cast<int>(value.size()) != digits) {
        return refusal(Errc::OutOfRange, std::string(field) + " " + quoted(value),
                       std::to_string(digits) + " digits " + std::string(what));
    }
    return std::nullopt;
}

// longerMaxChars: the characters the longer scheme has room for here.
std::optional<Error> checkIntegerField(const SchemeLayout& layout, std::string_view field,
                                       std::string_view value, int bits, int longerMaxChars) {
    // The rest only explains a refusal. Digits that are too large or have a leading zero count as
    // out of range; an empty value or any other character is a bad character.
    if (isCanonicalInteger(value, bits)) return std::nullopt;
    std::string subject = std::string(field) + " " + quoted(value);
    const bool digitsOnly = !value.empty() && allDigits(value);
    Errc code = digitsOnly ? Errc::OutOfRange : Errc::BadCharacter;
    std::string reason = integerFieldRule(layout, field, bits);
    if (layout.longer != layout.scheme) {
        const SchemeLayout& longer = layoutOf(layout.longer);
        // Tries the same text as a character field of the longer scheme. Serial "007" is refused
        // by sgtin-96 for its leading zeros, but the message adds that sgtin-198 carries it.
        auto longerRefusal = charFieldRefusal(longer, field, value, longerMaxChars);
        if (longerRefusal.first == Errc::Ok) {
            reason += "; " + std::string(longer.name) + " carries it";
        } else {
            reason += "; nor does " + std::string(longer.name) + ": " + longerRefusal.second;
        }
    }
    return refusal(code, std::move(subject), std::move(reason));
}

std::optional<Error> checkCharField(const SchemeLayout& layout, std::string_view field,
                                    std::string_view value, int maxChars) {
    auto [code, reason] = charFieldRefusal(layout, field, value, maxChars);
    if (code == Errc::Ok) return std::nullopt;
    return refusal(code, std::string(field) + " " + quoted(value), std::move(reason));
}

// Prefixes of 12 down to 6 digits give partitions 0 to 6. pack checks the length first, because
// the result is used as an array index; decode goes back with 12 - partition.
int partitionOf(const std::string& companyPrefix) { return 12 - static_cast<int>(companyPrefix.size()); }

std::string_view tailFieldName(Family family) {
    return family == Family::Sgln ? "extension" : "serial";
}

// Reads a whole character field, keeping only the first fault in error. Every slot is read even
// after the ending zero, so that a later character is noticed and the reader ends up past the
// field. Text returned with an error set must not be used.
std::string readChars(BitReader& reader, int chars, int fieldBits, std::string_view field,
                      std::optional<Error>& error) {
    std::string text;
    bool ended = false;
    for (int i = 0; i < chars; ++i) {
        const auto c = static_cast<char>(reader.take(kCharBits));
        if (c == 0) {
            ended = true;
            continue;
        }
        if (ended && !error) {
            error = refusal(Errc::BadEncoding, std::string(field),
                            "a character follows the zero that ends it");
        }
        if (!isGs1Character(c) && !error) {
            const auto byte = static_cast<uint8_t>(c);
            error = refusal(Errc::BadEncoding, std::string(field),
                            "character 0x" + hexOf(&byte, 1) + " at position " +
                                std::to_string(i + 1) + " is outside the GS1 character set");
        }
        text.push_back(c);
    }
    // Only giai-202 can have bits left over here: a 12-digit prefix leaves 148 bits for 18
    // characters, which use 126, so 22 must be zero. The character tails of the other schemes fill
    // their fields exactly.
    if (const int padding = fieldBits - chars * kCharBits; padding > 0 && reader.take(padding) != 0 && !error) {
        error = refusal(Errc::BadEncoding, std::string(field), "the bits after its characters are not zero");
    }
    if (text.empty() && !error) error = refusal(Errc::BadEncoding, std::string(field), "empty");
    return text;
}

}  // namespace

// Returns a reference into the constant table, which stays valid throughout. A scheme without a
// row gets the first one, sgtin-96, instead of an error.
const SchemeLayout& layoutOf(Scheme scheme) {
    for (const auto& layout : kLayouts) {
        if (layout.scheme == scheme) return layout;
    }
    return kLayouts[0];
}

// Unlike layoutOf this can fail: the header comes from tag data, so a null result is an ordinary
// outcome that callers must handle.
const SchemeLayout* layoutOfHeader(uint8_t header) {
    for (const auto& layout : kLayouts) {
        if (layout.header == header) return &layout;
    }
    return nullptr;
}

Family familyOf(Scheme scheme) { return layoutOf(scheme).family; }

std::string_view familyName(Family family) {
    switch (family) {
    case Family::Sgtin: return "sgtin";
    case Family::Sscc: return "sscc";
    case Family::Sgln: return "sgln";
    case Family::Grai: return "grai";
    case Family::Giai: return "giai";
    case Family::Gid: return "gid";
    }
    return "";
}

// Each width is the smallest that holds the partition's digits: 12 digits need 40 bits, 6 need 20.
// The partition must be 0 to 6, as the index is not checked.
int companyPrefixBits(int partition) {
    static constexpr int kBits[7] = {40, 37, 34, 30, 27, 24, 20};
    return kBits[partition];
}

// An exact digit count for the numeric references, but for Giai the largest number of characters.
// With a 7-digit prefix an sgtin reference has 13 - 7 = 6 digits and a giai-202 reference up to 23
// characters.
int referenceDigits(Family family, int prefixDigits) {
    switch (family) {
    case Family::Sgtin: return 13 - prefixDigits;  // the indicator digit, then the item reference
    case Family::Sscc: return 17 - prefixDigits;   // the extension digit, then the serial reference
    case Family::Sgln: return 12 - prefixDigits;
    case Family::Grai: return 12 - prefixDigits;
    case Family::Giai: return 30 - prefixDigits;
    case Family::Gid: return 0;
    }
    return 0;
}

// All of these are ASCII codes above zero, so each fits in 7 bits and zero stays free to mark the
// end of a shorter text.
bool isGs1Character(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!\"%&'()*+,-./:;<=>?_").find(c) != std::string_view::npos;
}

// Each of these is also a GS1 character, so a valid field can contain them.
bool isEscapedInUri(char c) { return std::string_view("\"%&/<>?").find(c) != std::string_view::npos; }

// Accepts one spelling per number: "0" passes, "00" and "007" do not. Without this, leading zeros
// would be lost in the bits and decode would return a different text from the one packed.
bool isCanonicalInteger(std::string_view text, int bits) {
    if (text.empty() || text.size() > 20 || !allDigits(text)) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    // At most 19 digits reach digitsValue, and the largest such number is below 2^64, so the sum
    // cannot overflow.
    if (text.size() == 20) return false;  // beyond every field's 64 bits
    const uint64_t value = digitsValue(text);
    // The first test keeps the shift below 64, where it would be undefined. For 38 bits the
    // largest value accepted is 274877906943.
    return bits >= 64 || value < (uint64_t{1} << bits);
}

namespace {
std::string withArticle(std::string_view field) {
    const bool vowel = !field.empty() && std::string_view("aeiou").find(field[0]) != std::string_view::npos;
    return (vowel ? "an " : "a ") + std::string(field);
}
}  // namespace

// bits must stay below 64 for the shift. The widest integer field here is the giai-96 reference
// after a 6-digit prefix, 82 - 20 = 62 bits.
std::string integerFieldRule(const SchemeLayout& layout, std::string_view field, int bits) {
    return std::string(layout.name) + " carries " + withArticle(field) +
           " of digits without leading zeros, at most " + decimal((uint64_t{1} << bits) - 1);
}

// Returns Errc::Ok with an empty reason when the value fits, so callers must test the code.
// Characters are checked before length, so a value that is both too long and wrongly spelled is
// reported for its first bad character, with positions counted from 1.
std::pair<Errc, std::string> charFieldRefusal(const SchemeLayout& layout, std::string_view field,
                                              std::string_view value, int maxChars) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!isGs1Character(value[i])) {
            return {Errc::BadCharacter, "character " + quoted(value.substr(i, 1)) + " at position " +
                                            std::to_string(i + 1) + " is outside the GS1 characters " +
                                            std::string(layout.name) + " carries"};
        }
    }
    if (value.empty() || static_cast<int>(value.size()) > maxChars) {
        return {Errc::OutOfRange, std::string(layout.name) + " carries " + withArticle(field) + " of 1 to " +
                                      std::to_string(maxChars) + " characters"};
    }
    return {Errc::Ok, ""};
}

std::string hexOf(const uint8_t* data, std::size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += "0123456789ABCDEF"[data[i] >> 4];
        text += "0123456789ABCDEF"[data[i] & 0xF];
    }
    return text;
}

// Makes any input printable for a message. Control bytes and everything from 0x7F up become \x and
// two hex digits, so a two-byte UTF-8 letter shows as two escapes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            out += "\\x";
            out += "0123456789ABCDEF"[byte >> 4];
            out += "0123456789ABCDEF"[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Checks and writes the fields in the order of their bits, returning at the first refusal, so a
// partly filled writer never reaches the caller. fields is a copy that comes back with bytes
// filled in and the members its scheme does not use reset.
Result<Epc> pack(Epc fields) {
    const SchemeLayout& layout = layoutOf(fields.scheme);
    BitWriter writer(layout.bits);
    writer.put(layout.header, 8);

    if (layout.family == Family::Gid) {
        // The order of the rows is the order of the bits: after the 8 header bits, 28 + 24 + 36
        // fill the 96. These fields have no filter or partition.
        const std::pair<const char*, std::pair<const std::string*, int>> parts[] = {
            {"general manager number", {&fields.companyPrefix, kGidManagerBits}},
            {"object class", {&fields.reference, kGidClassBits}},
            {"serial", {&fields.serial, kGidSerialBits}},
        };
        for (const auto& [field, value] : parts) {
            // The 0 is never used as a limit, because gid-96 names itself as its longer scheme.
            if (auto error = checkIntegerField(layout, field, *value.first, value.second, 0)) return *error;
            writer.put(digitsValue(*value.first), value.second);
        }
        // The same marker decode sets, so packed and decoded values agree.
        fields.filter = -1;
        fields.bytes = writer.take();
        return fields;
    }

    if (fields.filter < 0 || fields.filter > 7) {
        return refusal(Errc::OutOfRange, "filter " + std::to_string(fields.filter), "a filter is 0 to 7");
    }
    const int prefixDigits = static_cast<int>(fields.companyPrefix.size());
    if (!allDigits(fields.companyPrefix)) {
        return refusal(Errc::BadCharacter, "company prefix " + quoted(fields.companyPrefix), "digits only");
    }
    // This also catches an empty prefix, which passes the digit check. It has to come before the
    // partition is worked out, since any other length would index outside the table of widths.
    if (prefixDigits < 6 || prefixDigits > 12) {
        return refusal(Errc::BadPrefixLength, "company prefix " + quoted(fields.companyPrefix),
                       "a GS1 company prefix is 6 to 12 digits, this one " + std::to_string(prefixDigits));
    }
    const int partition = partitionOf(fields.companyPrefix);
    const int prefixBits = companyPrefixBits(partition);
    // Prefix and reference share a fixed number of bits, so a longer prefix leaves less for the
    // reference. In sgtin-96 a 7-digit prefix means partition 5 and 24 bits, leaving 44 - 24 = 20
    // for the 6-digit reference.
    const int referenceBits = layout.partitionedBits - prefixBits;
    writer.put(static_cast<uint64_t>(fields.filter), 3);
    writer.put(static_cast<uint64_t>(partition), 3);
    writer.put(digitsValue(fields.companyPrefix), prefixBits);

    if (layout.family == Family::Giai) {
        // The character limit of giai-202. For giai-96 it serves only to tell, in a refusal,
        // whether the longer scheme would take the value.
        const int maxChars = referenceDigits(Family::Giai, prefixDigits);
        if (layout.scheme == Scheme::Giai96) {
            if (auto error = checkIntegerField(layout, "asset reference", fields.reference, referenceBits,
                                               maxChars)) {
                return *error;
            }
            writer.put(digitsValue(fields.reference), referenceBits);
        } else {
            if (auto error = checkCharField(layout, "asset reference", fields.reference, maxChars)) return *error;
            writer.putChars(fields.reference, referenceBits);
        }
        // The reference takes all the remaining bits, so a serial passed in is dropped rather than
        // returned as if it had been encoded.
        fields.serial.clear();
        fields.bytes = writer.take();
        return fields;
    }

    const int digits = referenceDigits(layout.family, prefixDigits);
    std::string_view referenceName = layout.family == Family::Sgtin  ? "indicator and item reference"
                                     : layout.family == Family::Sscc ? "extension and serial reference"
                                     : layout.family == Family::Sgln ? "location reference"
                                                                      : "asset type";
    // Leading zeros are allowed here, unlike in a serial, because the digit count is fixed and
    // decode can put them back.
    if (auto error = checkDigitRun(referenceName, fields.reference, digits,
                                   "after a company prefix of " + std::to_string(prefixDigits))) {
        return *error;
    }
    // No range check is needed: the exact digit count keeps the value inside its bits, as 6 digits
    // reach 999999 and 20 bits hold 1048575.
    writer.put(digitsValue(fields.reference), referenceBits);

    const std::string_view tailName = tailFieldName(layout.family);
    switch (layout.tail) {
    case TailKind::None:
        fields.serial.clear();
        break;  // sscc: the reserved bits stay zero
    case TailKind::Integer:
        // The limit passed on is the longer scheme's, 20 characters for sgtin and sgln and 16 for
        // grai, since the integer layout's own tailChars is 0.
        if (auto error = checkIntegerField(layout, tailName, fields.serial, layout.tailBits,
                                           layoutOf(layout.longer).tailChars)) {
            return *error;
        }
        writer.put(digitsValue(fields.serial), layout.tailBits);
        break;
    case TailKind::Chars:
        if (auto error = checkCharField(layout, tailName, fields.serial, layout.tailChars)) return *error;
        writer.putChars(fields.serial, layout.tailBits);
        break;
    }
    fields.bytes = writer.take();
    return fields;
}

}  // namespace layout

using namespace layout;

// Undoes pack, and is strict about it: undefined partitions, numbers with too many digits and
// stray bits are refused rather than ignored. The header picks the layout first, because only the
// layout tells how many bytes are needed.
Result<Epc> decode(const uint8_t* data, std::size_t size) {
    // A function rather than a string, so the hex text is built only when there is a refusal to
    // report.
    auto subjectOf = [&] { return "EPC " + (size == 0 ? std::string("(empty)") : hexOf(data, size)); };
    if (size == 0 || data == nullptr) return refusal(Errc::NotGs1Epc, subjectOf(), "not a GS1 EPC: no bytes");
    const SchemeLayout* found = layoutOfHeader(data[0]);
    if (found == nullptr) {
        return refusal(Errc::NotGs1Epc, subjectOf(),
                       "not a GS1 EPC: header " + hexOf(data, 1) + " is none of the GS1 schemes read here");
    }
    const SchemeLayout& layout = *found;
    // Whole bytes, not whole words: sgtin-198 is accepted with 25 bytes although pack produces 26.
    const std::size_t needed = static_cast<std::size_t>((layout.bits + 7) / 8);
    if (size < needed) {
        return refusal(Errc::BadEncoding, subjectOf(),
                       std::string(layout.name) + " needs " + std::to_string(needed) + " bytes, it has " +
                           std::to_string(size));
    }

    BitReader reader(data);
    // Skips the header, which has already chosen the layout.
    reader.take(8);
    Epc epc;
    epc.scheme = layout.scheme;
    auto bad = [&](std::string reason) { return refusal(Errc::BadEncoding, subjectOf(), std::string(layout.name) + ": " + reason); };

    if (layout.family == Family::Gid) {
        epc.filter = -1;
        // Every bit pattern is a valid number here, and decimal gives it without leading zeros,
        // the form pack accepts.
        epc.companyPrefix = decimal(reader.take(kGidManagerBits));
        epc.reference = decimal(reader.take(kGidClassBits));
        epc.serial = decimal(reader.take(kGidSerialBits));
    } else {
        epc.filter = static_cast<int>(reader.take(3));
        const int partition = static_cast<int>(reader.take(3));
        // Three bits can hold 7, but the table of widths ends at 6, so this must return before the
        // lookup.
        if (partition == 7) return bad("partition 7 is not defined");
        const int prefixDigits = 12 - partition;
        const int prefixBits = companyPrefixBits(partition);
        const int referenceBits = layout.partitionedBits - prefixBits;
        const uint64_t prefix = reader.take(prefixBits);
        // The bits hold more than the digits allow: 40 bits reach 1099511627775, which has 13
        // digits. Such a prefix could not be written back with the same partition.
        if (prefix >= powerOfTen(prefixDigits)) {
            return bad("company prefix " + decimal(prefix) + " has more than the partition's " +
                       std::to_string(prefixDigits) + " digits");
        }
        epc.companyPrefix = zeroPadded(prefix, prefixDigits);
        // Filled by readChars and tested once after all the branches, so a faulty text in epc
        // never gets returned.
        std::optional<Error> fieldError;
        if (layout.scheme == Scheme::Giai96) {
            epc.reference = decimal(reader.take(referenceBits));
        } else if (layout.scheme == Scheme::Giai202) {
            epc.reference = readChars(reader, referenceDigits(Family::Giai, prefixDigits), referenceBits,
                                      "asset reference", fieldError);
        } else {
            const int digits = referenceDigits(layout.family, prefixDigits);
            const uint64_t reference = reader.take(referenceBits);
            // After a 12-digit prefix an sgln reference has no digits but still 1 bit, and this
            // refuses it unless it is zero.
            if (reference >= powerOfTen(digits)) {
                return bad("reference " + decimal(reference) + " has more than the partition's " +
                           std::to_string(digits) + " digits");
            }
            epc.reference = zeroPadded(reference, digits);
            switch (layout.tail) {
            case TailKind::None:
                if (reader.take(layout.tailBits) != 0) return bad("the reserved bits are not zero");
                break;
            case TailKind::Integer: epc.serial = decimal(reader.take(layout.tailBits)); break;
            case TailKind::Chars:
                epc.serial = readChars(reader, layout.tailChars, layout.tailBits, tailFieldName(layout.family),
                                       fieldError);
                break;
            }
        }
        if (fieldError) return bad(fieldError->subject + ": " + fieldError->reason);
    }

    // What a PC length longer than the scheme adds, and the rest of the
    // last word, is zero on a tag written with this scheme. Every field read
    // above is one the encoder writes back bit for bit (the fuzz target
    // holds it to that), so the bytes are the input's own.
    const std::size_t wordBytes = static_cast<std::size_t>((layout.bits + 15) / 16 * 2);
    // The unused low bits of the last needed byte: sgtin-198 has 200 - 198 = 2, checked with mask
    // 3. For 96-bit schemes there are none, and the mask of 0 always passes.
    const int spareBits = 8 * static_cast<int>(needed) - layout.bits;
    bool clean = (data[needed - 1] & ((1u << spareBits) - 1)) == 0;
    for (std::size_t i = needed; i < size && clean; ++i) clean = data[i] == 0;
    if (!clean) return bad("the bits after its " + std::to_string(layout.bits) + " are not zero");
    // Brings the bytes to the length pack gives: 16 bytes holding a 96-bit EPC are cut to 12, and
    // 25 bytes of sgtin-198 get a zero byte added.
    epc.bytes.assign(data, data + std::min(size, wordBytes));
    epc.bytes.resize(wordBytes, 0);
    return epc;
}

Result<Epc> decode(const std::vector<uint8_t>& bytes) { return decode(bytes.data(), bytes.size()); }

std::string_view schemeName(Scheme scheme) { return layoutOf(scheme).name; }

// The match is exact and the names are lower case, so "SGTIN-96" finds nothing.
std::optional<Scheme> schemeNamed(std::string_view name) {
    for (const auto& layout : kLayouts) {
        if (layout.name == name) return layout.scheme;
    }
    return std::nullopt;
}

// Looks at the header alone, so a result does not mean that decode will accept the rest.
std::optional<Scheme> schemeOfHeader(uint8_t header) {
    const SchemeLayout* layout = layoutOfHeader(header);
    if (layout == nullptr) return std::nullopt;
    return layout->scheme;
}

// The layout's own bits, without the padding to whole words: 198 for sgtin-198, whose packed bytes
// span 208.
int schemeBits(Scheme scheme) { return layoutOf(scheme).bits; }

}  // namespace tavoro::tagdata
