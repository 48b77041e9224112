// The GS1 tag data decoder on any EPC bank a tag can hold, and the URI
// encoder on any text a person can type.
//
// Input: byte 0 even: the rest is an EPC bank (the bytes after the PC word),
// copied into an exact-size heap block; byte 0 odd: the rest is a URI.
//
// Invariants asserted:
//  1. decode reads nothing past the bytes given (ASan on the exact block)
//     and never throws.
//  2. A decoded EPC's bytes are whole 16-bit words of its scheme's bits; the
//     input starts with them, and whatever either has beyond the other is
//     zero (a PC length longer than the EPC).
//  3. A decoded EPC re-encodes to the same bytes from its tag URI, and from
//     its GS1 key's parts (every scheme but GID); its pure-identity URI
//     encodes to the same GS1 key, serial and filter.
//  4. A refusal carries a reason; it is Errc::NotGs1Epc exactly when the
//     input is empty or its first byte is none of the ten headers.
//  5. A URI that encodes decodes back to the same bytes, and its tag URI
//     encodes to them again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "tagdata/tag_data.h"

namespace {

using namespace tavoro::tagdata;

constexpr uint8_t kHeaders[] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39};

bool knownHeader(const uint8_t* data, size_t size) {
    return size > 0 && std::find(std::begin(kHeaders), std::end(kHeaders), data[0]) != std::end(kHeaders);
}

// The parts encode() takes, read back from a decoded EPC.
Gs1Parts partsOf(const Epc& epc) {
    Gs1Parts parts;
    parts.filter = epc.filter;
    parts.prefixLength = static_cast<int>(epc.companyPrefix.size());
    const auto keys = epc.keyFields();
    parts.key = keys[0].second;
    if (keys.size() > 1) parts.serial = keys[1].second;
    return parts;
}

void checkDecoded(const Epc& epc, const uint8_t* data, size_t size) {
    const size_t expected = static_cast<size_t>((schemeBits(epc.scheme) + 15) / 16 * 2);
    FUZZ_CHECK(epc.bytes.size() == expected);
    for (size_t i = 0; i < std::max(size, expected); ++i) {
        const uint8_t given = i < size ? data[i] : 0;
        const uint8_t made = i < expected ? epc.bytes[i] : 0;
        FUZZ_CHECK(given == made);
    }

    auto fromTagUri = encodeUri(epc.tagUri());
    FUZZ_CHECK(fromTagUri.ok());
    FUZZ_CHECK(fromTagUri->bytes == epc.bytes);

    auto fromPureUri = encodeUri(epc.pureIdentityUri(), epc.filter < 0 ? 0 : epc.filter);
    FUZZ_CHECK(fromPureUri.ok());
    FUZZ_CHECK(fromPureUri->keyFields() == epc.keyFields());
    FUZZ_CHECK(fromPureUri->filter == epc.filter);

    if (epc.scheme != Scheme::Gid96) {
        auto fromParts = encode(epc.scheme, partsOf(epc));
        FUZZ_CHECK(fromParts.ok());
        FUZZ_CHECK(fromParts->bytes == epc.bytes);
        FUZZ_CHECK(!epc.elementString().empty() && !epc.digitalLinkUri().empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool asUri = data[0] & 1;
    const size_t bodySize = size - 1;
    if (!asUri) {
        std::unique_ptr<uint8_t[]> bank(new uint8_t[bodySize == 0 ? 1 : bodySize]);
        std::memcpy(bank.get(), data + 1, bodySize);
        auto epc = decode(bank.get(), bodySize);
        if (epc) {
            checkDecoded(*epc, bank.get(), bodySize);
        } else {
            FUZZ_CHECK(!epc.error().reason.empty());
            FUZZ_CHECK((epc.error().code == Errc::NotGs1Epc) == !knownHeader(bank.get(), bodySize));
        }
        return 0;
    }
    const std::string uri(reinterpret_cast<const char*>(data + 1), bodySize);
    auto epc = encodeUri(uri, data[0] >> 5);
    if (!epc) {
        FUZZ_CHECK(!epc.error().reason.empty());
        return 0;
    }
    auto decoded = decode(epc->bytes);
    FUZZ_CHECK(decoded.ok());
    FUZZ_CHECK(decoded->bytes == epc->bytes);
    FUZZ_CHECK(decoded->tagUri() == epc->tagUri());
    auto again = encodeUri(epc->tagUri());
    FUZZ_CHECK(again.ok() && again->bytes == epc->bytes);
    return 0;
}
