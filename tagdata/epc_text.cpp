// The text forms of an EPC: URIs, GS1 keys, element strings, Digital Link,
// and the encoders that start from them.
#include "tagdata/epc_layout.h"

#include <algorithm>

namespace tavoro::tagdata {

using namespace layout;

namespace {

// Turns the fields of an Epc into its text forms, and text back into fields. Outward, keyOf
// rebuilds the GS1 key with its check digit and uriBody joins the dotted fields; the Epc methods
// put a prefix or application identifiers around one of them. Inward, encode cuts a GS1 key by the
// prefix length and encodeUri splits a URI, and both hand the fields to pack, which does the final
// checks and fills in the bytes. decodeHex only parses hex and passes the bytes to decode. A
// refusal at any step returns an Error at once, and no state is kept between calls.
constexpr std::string_view kTagUriPrefix = "urn:epc:tag:";
constexpr std::string_view kIdUriPrefix = "urn:epc:id:";
constexpr std::string_view kDigitalLinkBase = "https://id.gs1.org";

Error refusal(Errc code, std::string subject, std::string reason) {
    return Error{code, std::move(subject), std::move(reason)};
}

// True for empty text as well, so a caller that needs at least one digit has to check the length
// itself.
bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Escapes only what isEscapedInUri names; uriUnescaped is the inverse that encodeUri applies.
std::string uriEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (isEscapedInUri(c)) {
            const auto byte = static_cast<uint8_t>(c);
            out += "%" + hexOf(&byte, 1);
        } else {
            out += c;
        }
    }
    return out;
}

// Digital Link path segments keep only RFC 3986's unreserved characters.
std::string percentEncoded(std::string_view text) {
    // Stricter than uriEscaped: whatever is not unreserved becomes %XX, so a slash inside a serial
    // (%2F) cannot start a new path segment.
    std::string out;
    for (char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            const auto byte = static_cast<uint8_t>(c);
            out += "%" + hexOf(&byte, 1);
        }
    }
    return out;
}

// Returns -1 for a character that is no hex digit; callers test for a negative value before
// combining two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes %XX in either case, so "%41" gives 4 * 16 + 1 = 65, "A". Returns nullopt for a broken
// escape; which characters the field may hold is left to pack.
std::optional<std::string> uriUnescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it before
        // text[i + 2] is read.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Splits at the first count-1 dots: the last part keeps any dot of its own
// (an alphanumeric serial may hold one).
std::optional<std::vector<std::string_view>> splitDots(std::string_view body, std::size_t count) {
    // With count 3, "0614141.812345.67.89" gives "0614141", "812345" and "67.89". Too few dots
    // give nullopt; empty parts are let through. The views point into the caller's text and must
    // not outlive it.
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count) {
        const auto dot = body.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        parts.push_back(body.substr(0, dot));
        body.remove_prefix(dot + 1);
    }
    parts.push_back(body);
    return parts;
}

// The GS1 key with its check digit, from the fields.
std::string keyOf(const Epc& epc) {
    switch (familyOf(epc.scheme)) {
    case Family::Sgtin:
    case Family::Sscc: {
        // An Epc a caller filled in by hand may have no reference at all.
        const std::string rest = epc.reference.empty() ? "" : epc.reference.substr(1);
        // The leading digit of the reference goes in front of the company prefix: "0614141" with
        // "812345" becomes "8" + "0614141" + "12345", and the check digit 8 completes
        // 80614141123458. encode undoes this same move.
        std::string body = epc.reference.substr(0, 1) + epc.companyPrefix + rest;
        return body + checkDigit(body);
    }
    case Family::Sgln: {
        std::string body = epc.companyPrefix + epc.reference;
        return body + checkDigit(body);
    }
    case Family::Grai: {
        // The fixed leading 0 brings the GRAI to 14 digits. It adds nothing to the check digit
        // sum, so the 13-digit form has the same check digit.
        std::string body = "0" + epc.companyPrefix + epc.reference;
        return body + checkDigit(body);
    }
    case Family::Giai: return epc.companyPrefix + epc.reference;
    case Family::Gid: return "";
    }
    return "";
}

// The part that the pure-identity and tag URIs have in common. Only fields that may hold more than
// digits are escaped: the GIAI reference and the serial or extension.
std::string uriBody(const Epc& epc) {
    switch (familyOf(epc.scheme)) {
    case Family::Sscc: return epc.companyPrefix + "." + epc.reference;
    case Family::Giai: return epc.companyPrefix + "." + uriEscaped(epc.reference);
    default: return epc.companyPrefix + "." + epc.reference + "." + uriEscaped(epc.serial);
    }
}

// Takes exactly one character, so "", "03" and "12" are refused along with "8".
Result<int> filterOf(std::string_view text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '7') {
        return refusal(Errc::OutOfRange, "filter " + quoted(text), "a filter is 0 to 7");
    }
    return text[0] - '0';
}

Error syntaxError(std::string_view uri, std::string reason) {
    return refusal(Errc::BadSyntax, "URI " + quoted(uri), std::move(reason));
}

// The expected shape, quoted in the error when splitDots finds too few parts.
std::string_view formOf(Family family) {
    switch (family) {
    case Family::Sgtin: return "CompanyPrefix.IndicatorItemReference.Serial";
    case Family::Sscc: return "CompanyPrefix.SerialReference";
    case Family::Sgln: return "CompanyPrefix.LocationReference.Extension";
    case Family::Grai: return "CompanyPrefix.AssetType.Serial";
    case Family::Giai: return "CompanyPrefix.IndividualAssetReference";
    case Family::Gid: return "Manager.Class.Serial";
    }
    return "";
}

// A pure-identity URI names no size: the short scheme when its fields carry
// the value, else the long one.
Scheme sizeFor(Family family, const Epc& fields) {
    // A serial of 274877906943 (2^38 - 1) still fits sgtin-96, while 274877906944 goes to
    // sgtin-198. So does "0123", because an integer field could not give its leading zero back.
    switch (family) {
    case Family::Sgtin: return isCanonicalInteger(fields.serial, 38) ? Scheme::Sgtin96 : Scheme::Sgtin198;
    case Family::Sgln: return isCanonicalInteger(fields.serial, 41) ? Scheme::Sgln96 : Scheme::Sgln195;
    case Family::Grai: return isCanonicalInteger(fields.serial, 38) ? Scheme::Grai96 : Scheme::Grai170;
    case Family::Giai: {
        const int prefixDigits = static_cast<int>(fields.companyPrefix.size());
        if (prefixDigits < 6 || prefixDigits > 12) return Scheme::Giai96;  // pack says why
        // Prefix and reference share 82 bits, so a longer company prefix leaves fewer for the
        // reference. A 7-digit prefix is partition 12 - 7 = 5. The range test above keeps the
        // partition within 0 to 6.
        const int bits = 82 - companyPrefixBits(12 - prefixDigits);
        return isCanonicalInteger(fields.reference, bits) ? Scheme::Giai96 : Scheme::Giai202;
    }
    case Family::Sscc: return Scheme::Sscc96;
    case Family::Gid: return Scheme::Gid96;
    }
    return Scheme::Sgtin96;
}

std::optional<Family> familyNamed(std::string_view name) {
    for (Family family : {Family::Sgtin, Family::Sscc, Family::Sgln, Family::Grai, Family::Giai, Family::Gid}) {
        if (familyName(family) == name) return family;
    }
    return std::nullopt;
}

std::string schemeList() {
    std::string list;
    for (Scheme scheme : {Scheme::Sgtin96, Scheme::Sgtin198, Scheme::Sscc96, Scheme::Sgln96, Scheme::Sgln195,
                          Scheme::Grai96, Scheme::Grai170, Scheme::Giai96, Scheme::Giai202, Scheme::Gid96}) {
        if (!list.empty()) list += ", ";
        list += schemeName(scheme);
    }
    return list;
}

// A GS1 key of digits with its check digit last.
std::optional<Error> checkKey(std::string_view name, std::string_view key) {
    // Must come before checkDigit, which subtracts '0' from each character without looking at it.
    if (!allDigits(key)) return refusal(Errc::BadCharacter, std::string(name) + " " + quoted(key), "digits only");
    // Needs a key that is not empty, because size() - 1 would wrap and back() would be undefined.
    // The lambda sized in encode admits only listed lengths, the shortest being 8.
    const char expected = checkDigit(key.substr(0, key.size() - 1));
    if (key.back() != expected) {
        return refusal(Errc::BadCheckDigit, std::string(name) + " " + quoted(key),
                       std::string("the check digit is ") + expected + ", not " + key.back());
    }
    return std::nullopt;
}

}  // namespace

// The colon appears only when both parts are present.
std::string Error::message() const {
    if (subject.empty()) return reason;
    if (reason.empty()) return subject;
    return subject + ": " + reason;
}

// Weights run 3, 1, 3, ... from the right, so leading zeros never change the result. For
// 8061414112345 the weighted sum is 102, and 10 - 102 % 10 gives 8. The caller must pass digits
// only.
char checkDigit(std::string_view digits) {
    int sum = 0;
    int weight = 3;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        sum += (*it - '0') * weight;
        // Flips between 3 and 1.
        weight = 4 - weight;
    }
    // The outer % 10 turns the 10 that comes from a sum divisible by ten into 0.
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

std::string Epc::hex() const { return hexOf(bytes.data(), bytes.size()); }

std::string Epc::pureIdentityUri() const {
    return std::string(kIdUriPrefix) + std::string(familyName(familyOf(scheme))) + ":" + uriBody(*this);
}

std::string Epc::tagUri() const {
    std::string uri = std::string(kTagUriPrefix) + std::string(schemeName(scheme)) + ":";
    // GID has no filter, so its tag URI goes from the scheme name straight to the manager number.
    // encodeUri makes the same exception when reading.
    if (familyOf(scheme) != Family::Gid) uri += std::to_string(filter) + ".";
    return uri + uriBody(*this);
}

std::string Epc::elementString() const {
    const std::string key = keyOf(*this);
    switch (familyOf(scheme)) {
    case Family::Sgtin: return "(01)" + key + "(21)" + serial;
    case Family::Sscc: return "(00)" + key;
    // An extension of "0" means there is none, so the (254) part is left out; encode puts "0" back
    // for an empty extension.
    case Family::Sgln: return "(414)" + key + (serial == "0" ? "" : "(254)" + serial);
    // The GRAI serial follows the check digit directly, without an identifier of its own. The key
    // part has a fixed 14 digits, which is how a reader can tell the two apart.
    case Family::Grai: return "(8003)" + key + serial;
    case Family::Giai: return "(8004)" + key;
    case Family::Gid: return "";
    }
    return "";
}

std::string Epc::digitalLinkUri() const {
    const std::string key = keyOf(*this);
    const std::string base(kDigitalLinkBase);
    switch (familyOf(scheme)) {
    case Family::Sgtin: return base + "/01/" + key + "/21/" + percentEncoded(serial);
    case Family::Sscc: return base + "/00/" + key;
    case Family::Sgln: return base + "/414/" + key + (serial == "0" ? "" : "/254/" + percentEncoded(serial));
    // Key and serial form one path segment, so they are escaped together.
    case Family::Grai: return base + "/8003/" + percentEncoded(key + serial);
    case Family::Giai: return base + "/8004/" + percentEncoded(key);
    case Family::Gid: return "";
    }
    return "";
}

std::vector<std::pair<std::string, std::string>> Epc::keyFields() const {
    switch (familyOf(scheme)) {
    case Family::Sgtin: return {{"gtin", keyOf(*this)}, {"serial", serial}};
    case Family::Sscc: return {{"sscc", keyOf(*this)}};
    case Family::Sgln: return {{"gln", keyOf(*this)}, {"extension", serial}};
    case Family::Grai: return {{"grai", keyOf(*this)}, {"serial", serial}};
    case Family::Giai: return {{"giai", keyOf(*this)}};
    case Family::Gid: return {{"manager", companyPrefix}, {"class", reference}, {"serial", serial}};
    }
    return {};
}

Result<Epc> decodeHex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    // The first digit of a byte still waiting for its second, or -1 between bytes.
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '-') {
            // Leaving the loop with high still set makes "3 0" end in the odd-digits refusal,
            // while "30 74" and "30-74" pass.
            if (high >= 0) break;  // a separator inside a byte: refused below
            continue;
        }
        const int value = hexValue(c);
        if (value < 0) {
            return refusal(Errc::BadSyntax, "EPC " + quoted(hex), "hex digits only, character " +
                                                                        quoted(std::string_view(&c, 1)));
        }
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + value));
            high = -1;
        }
    }
    if (high >= 0) return refusal(Errc::BadSyntax, "EPC " + quoted(hex), "an odd number of hex digits");
    return decode(bytes);
}

Result<Epc> encode(Scheme scheme, const Gs1Parts& parts) {
    const Family family = familyOf(scheme);
    if (family == Family::Gid) {
        return refusal(Errc::BadSyntax, "gid-96", "GID has no GS1 key: encode urn:epc:id:gid:Manager.Class.Serial");
    }
    // Checked before any cutting, since the substr positions and the lengths 12 - n and 16 - n
    // below rely on n being 6 to 12.
    const int n = parts.prefixLength;
    if (n < 6 || n > 12) {
        return refusal(Errc::BadPrefixLength, "company prefix length " + std::to_string(n),
                       "a GS1 company prefix is 6 to 12 digits");
    }
    Epc fields;
    fields.scheme = scheme;
    // Filter and serial are copied unchecked here; pack tests them against the scheme.
    fields.filter = parts.filter;
    fields.serial = parts.serial;
    const std::string& key = parts.key;
    // Shared by the all-digit keys: checks length, then digits and check digit, then pads with
    // zeros on the left to padTo. No listed length may exceed padTo, or the subtraction would
    // wrap.
    const auto sized = [&](std::string_view name, std::initializer_list<std::size_t> lengths, std::size_t padTo,
                           std::string_view lengthsText) -> Result<std::string> {
        if (std::find(lengths.begin(), lengths.end(), key.size()) == lengths.end()) {
            // A key of the wrong length that also holds other characters, such as one written with
            // dashes, is reported as BadCharacter; an empty key counts as OutOfRange.
            return refusal(allDigits(key) ? Errc::OutOfRange : Errc::BadCharacter,
                           std::string(name) + " " + quoted(key), std::string(lengthsText));
        }
        if (auto error = checkKey(name, key)) return *error;
        return std::string(padTo - key.size(), '0') + key;
    };
    switch (family) {
    case Family::Sgtin: {
        auto gtin = sized("GTIN", {8, 12, 13, 14}, 14, "a GTIN is 8, 12, 13 or 14 digits");
        if (!gtin) return gtin.error();
        fields.companyPrefix = gtin->substr(1, n);
        // With n = 7, 80614141123458 gives prefix "0614141" and reference "8" + "12345". The last
        // digit, the check digit, is dropped because keyOf recomputes it. With n = 12 only the
        // indicator digit remains.
        fields.reference = gtin->substr(0, 1) + gtin->substr(1 + n, 12 - n);
        break;
    }
    case Family::Sscc: {
        auto sscc = sized("SSCC", {18}, 18, "an SSCC is 18 digits");
        if (!sscc) return sscc.error();
        fields.companyPrefix = sscc->substr(1, n);
        // The extension digit plus 16 - n digits: for n = 7 that is 1 + 9, again without the check
        // digit.
        fields.reference = sscc->substr(0, 1) + sscc->substr(1 + n, 16 - n);
        fields.serial.clear();
        break;
    }
    case Family::Sgln: {
        auto gln = sized("GLN", {13}, 13, "a GLN is 13 digits");
        if (!gln) return gln.error();
        fields.companyPrefix = gln->substr(0, n);
        fields.reference = gln->substr(n, 12 - n);
        if (fields.serial.empty()) fields.serial = "0";
        break;
    }
    case Family::Grai: {
        auto grai = sized("GRAI", {13, 14}, 14, "a GRAI is 14 digits, the first 0 (or the 13 after it)");
        if (!grai) return grai.error();
        // Only a 14-digit key can fail here, since padding gives the 13-digit form its 0.
        if ((*grai)[0] != '0') {
            return refusal(Errc::BadSyntax, "GRAI " + quoted(key), "a GRAI's first digit is 0");
        }
        fields.companyPrefix = grai->substr(1, n);
        fields.reference = grai->substr(1 + n, 12 - n);
        break;
    }
    case Family::Giai: {
        // At least one character must remain after the prefix. A GIAI has no check digit and may
        // hold letters, so it does not go through sized.
        if (key.size() <= static_cast<std::size_t>(n)) {
            return refusal(Errc::OutOfRange, "GIAI " + quoted(key),
                           "a GIAI is the company prefix of " + std::to_string(n) + " digits and an asset reference");
        }
        fields.companyPrefix = key.substr(0, n);
        fields.reference = key.substr(n);
        fields.serial.clear();
        break;
    }
    case Family::Gid: break;
    }
    return pack(std::move(fields));
}

Result<Epc> encodeUri(std::string_view uri, int filterForPureIdentity) {
    Epc fields;
    Family family;
    std::string_view body;
    std::optional<Scheme> named;
    if (uri.substr(0, kTagUriPrefix.size()) == kTagUriPrefix) {
        std::string_view rest = uri.substr(kTagUriPrefix.size());
        const auto colon = rest.find(':');
        named = schemeNamed(rest.substr(0, colon));
        // Tested before body is cut: with no colon, colon + 1 would wrap to 0 and take the whole
        // rest as the body.
        if (colon == std::string_view::npos || !named) {
            return syntaxError(uri, "the scheme after urn:epc:tag: is one of " + schemeList());
        }
        family = familyOf(*named);
        body = rest.substr(colon + 1);
        if (family != Family::Gid) {
            const auto dot = body.find('.');
            auto filter = filterOf(body.substr(0, dot));
            if (!filter) return filter.error();
            fields.filter = *filter;
            // With no dot the whole body was read as the filter. An empty body then makes
            // splitDots fail, so "urn:epc:tag:sgtin-96:3" is answered with the expected form.
            body = dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
        }
    } else if (uri.substr(0, kIdUriPrefix.size()) == kIdUriPrefix) {
        std::string_view rest = uri.substr(kIdUriPrefix.size());
        const auto colon = rest.find(':');
        const auto found = familyNamed(rest.substr(0, colon));
        if (colon == std::string_view::npos || !found) {
            return syntaxError(uri, "the scheme after urn:epc:id: is sgtin, sscc, sgln, grai, giai or gid");
        }
        family = *found;
        body = rest.substr(colon + 1);
        fields.filter = filterForPureIdentity;
    } else {
        return syntaxError(uri, "an EPC URI starts urn:epc:tag: or urn:epc:id:");
    }

    // SSCC and GIAI have no serial, so a GIAI reference may itself contain dots after the first
    // one.
    const std::size_t count = family == Family::Sscc || family == Family::Giai ? 2 : 3;
    const auto parts = splitDots(body, count);
    if (!parts) return syntaxError(uri, "the value is " + std::string(formOf(family)));
    fields.companyPrefix = std::string((*parts)[0]);
    // Unescaping comes after splitting, so an escaped dot (%2E) stays data and is not taken for a
    // separator.
    if (family == Family::Giai) {
        auto reference = uriUnescaped((*parts)[1]);
        if (!reference) return syntaxError(uri, "a % is followed by two hex digits");
        fields.reference = *reference;
    } else {
        fields.reference = std::string((*parts)[1]);
    }
    if (count == 3) {
        auto serial = uriUnescaped((*parts)[2]);
        if (!serial) return syntaxError(uri, "a % is followed by two hex digits");
        fields.serial = *serial;
    }
    // A tag URI keeps the size it names, even if a longer scheme would be needed; only a
    // pure-identity URI gets its size chosen. sizeFor reads the unescaped fields, so this has to
    // come after them.
    fields.scheme = named ? *named : sizeFor(family, fields);
    return pack(std::move(fields));
}

}  // namespace tavoro::tagdata
