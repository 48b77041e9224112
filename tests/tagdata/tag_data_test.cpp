/*
 * Checks the tag-data library in both directions: hex to URIs, element strings and key fields, and
 * GS1 keys or URIs back to hex. Three tables drive the parameterized tests, for full worked
 * examples, for keys given as parts, and for inputs that must be refused with a given code and
 * wording. Separate tests cover bank padding, hand-filled values and check digits. A seeded round
 * trip then runs the GS1 key schemes through each prefix length, and GID through its field limits,
 * comparing the library with itself, so the fixed tables are what pin the actual bit layouts.
 */
#include "tagdata/tag_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>

namespace {

using namespace tavoro::tagdata;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One EPC in each of its forms. The URI and the key split the digits differently: GTIN
// 80614141123458 is indicator 8, prefix 0614141, item 12345 and check digit 8, while the URI
// writes 0614141.812345, with the indicator moved in front of the item and the check digit
// dropped. Empty elementString and digitalLink mean the scheme has no such form, as in the GID
// row. The order of keys matters, because the vectors are compared element by element.
struct Example {
    const char* name;
    const char* hex;
    const char* tagUri;
    const char* pureUri;
    const char* elementString;
    const char* digitalLink;
    Fields keys;
};

// The SGTIN-96 row is the GS1 standard's worked example; the others share
// its company prefix and were computed from the bit layouts by a separate
// implementation (a short script, not this library).
const Example kExamples[] = {
    {"Sgtin96", "3074257BF7194E4000001A85", "urn:epc:tag:sgtin-96:3.0614141.812345.6789",
     "urn:epc:id:sgtin:0614141.812345.6789", "(01)80614141123458(21)6789",
     "https://id.gs1.org/01/80614141123458/21/6789", {{"gtin", "80614141123458"}, {"serial", "6789"}}},
    {"Sgtin96TwelveDigitPrefix", "302039324330860000000000", "urn:epc:tag:sgtin-96:1.061414100001.8.0",
     "urn:epc:id:sgtin:061414100001.8.0", "(01)80614141000018(21)0",
     "https://id.gs1.org/01/80614141000018/21/0", {{"gtin", "80614141000018"}, {"serial", "0"}}},
    {"Sgtin198", "3674257BF7194E59B2C2BF100000000000000000000000000000",
     "urn:epc:tag:sgtin-198:3.0614141.812345.32a%2Fb", "urn:epc:id:sgtin:0614141.812345.32a%2Fb",
     "(01)80614141123458(21)32a/b", "https://id.gs1.org/01/80614141123458/21/32a%2Fb",
     {{"gtin", "80614141123458"}, {"serial", "32a/b"}}},
    {"Sscc96", "3174257BF4499602D2000000", "urn:epc:tag:sscc-96:3.0614141.1234567890",
     "urn:epc:id:sscc:0614141.1234567890", "(00)106141412345678908", "https://id.gs1.org/00/106141412345678908",
     {{"sscc", "106141412345678908"}}},
    {"Sgln96", "3274257BF46072000000162E", "urn:epc:tag:sgln-96:3.0614141.12345.5678",
     "urn:epc:id:sgln:0614141.12345.5678", "(414)0614141123452(254)5678",
     "https://id.gs1.org/414/0614141123452/254/5678", {{"gln", "0614141123452"}, {"extension", "5678"}}},
    {"Sgln96WithoutExtension", "3274257BF460720000000000", "urn:epc:tag:sgln-96:3.0614141.12345.0",
     "urn:epc:id:sgln:0614141.12345.0", "(414)0614141123452", "https://id.gs1.org/414/0614141123452",
     {{"gln", "0614141123452"}, {"extension", "0"}}},
    {"Sgln195", "3974257BF46072CD9615F8800000000000000000000000000000",
     "urn:epc:tag:sgln-195:3.0614141.12345.32a%2Fb", "urn:epc:id:sgln:0614141.12345.32a%2Fb",
     "(414)0614141123452(254)32a/b", "https://id.gs1.org/414/0614141123452/254/32a%2Fb",
     {{"gln", "0614141123452"}, {"extension", "32a/b"}}},
    {"Grai96", "3374257BF40C0E400000162E", "urn:epc:tag:grai-96:3.0614141.12345.5678",
     "urn:epc:id:grai:0614141.12345.5678", "(8003)006141411234525678",
     "https://id.gs1.org/8003/006141411234525678", {{"grai", "00614141123452"}, {"serial", "5678"}}},
    {"Grai170", "3774257BF40C0E59B2C2BF1000000000000000000000", "urn:epc:tag:grai-170:3.0614141.12345.32a%2Fb",
     "urn:epc:id:grai:0614141.12345.32a%2Fb", "(8003)0061414112345232a/b",
     "https://id.gs1.org/8003/0061414112345232a%2Fb", {{"grai", "00614141123452"}, {"serial", "32a/b"}}},
    {"Giai96", "3474257BF40000000000162E", "urn:epc:tag:giai-96:3.0614141.5678", "urn:epc:id:giai:0614141.5678",
     "(8004)06141415678", "https://id.gs1.org/8004/06141415678", {{"giai", "06141415678"}}},
    {"Giai202", "3874257BF58B266D1AC1858D2AF0000000000000000000000000", "urn:epc:tag:giai-202:3.0614141.12345ABc%25%2F",
     "urn:epc:id:giai:0614141.12345ABc%25%2F", "(8004)061414112345ABc%/", "https://id.gs1.org/8004/061414112345ABc%25%2F",
     {{"giai", "061414112345ABc%/"}}},
    {"Gid96", "350007AB70425D4000000586", "urn:epc:tag:gid-96:31415.271828.1414", "urn:epc:id:gid:31415.271828.1414",
     "", "", {{"manager", "31415"}, {"class", "271828"}, {"serial", "1414"}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Example;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const Example& example, std::ostream* out) { *out << example.tagUri; }

class WorkedExample : public testing::TestWithParam<Example> {};

// Decodes the row's hex once and compares its forms, then encodes from the tag URI and from the
// pure-identity URI, both of which must lead back to the same hex. The ASSERT lines stop the case
// before a failed result is dereferenced.
TEST_P(WorkedExample, DecodesToEveryFormAndEncodesBackFromBothUris) {
    const Example& example = GetParam();
    auto epc = decodeHex(example.hex);
    ASSERT_TRUE(epc) << epc.error().message();
    EXPECT_EQ(epc->tagUri(), example.tagUri);
    EXPECT_EQ(epc->pureIdentityUri(), example.pureUri);
    EXPECT_EQ(epc->elementString(), example.elementString);
    EXPECT_EQ(epc->digitalLinkUri(), example.digitalLink);
    EXPECT_EQ(epc->keyFields(), example.keys);
    EXPECT_EQ(epc->hex(), example.hex);

    auto fromTag = encodeUri(example.tagUri);
    ASSERT_TRUE(fromTag) << fromTag.error().message();
    EXPECT_EQ(fromTag->hex(), example.hex);
    // A pure-identity URI has no filter field, so the decoded filter is passed beside it;
    // otherwise the filter bits could not match the row. A negative filter, meaning none was
    // decoded, is passed as 0.
    const int filter = epc->filter < 0 ? 0 : epc->filter;
    auto fromId = encodeUri(example.pureUri, filter);
    ASSERT_TRUE(fromId) << fromId.error().message();
    // The URI does not name a size: serial 6789 leads to sgtin-96, while 32a%2Fb needs sgtin-198.
    // A new row for one of the longer schemes therefore needs a serial or reference that the
    // 96-bit scheme cannot carry, or this comparison fails.
    EXPECT_EQ(fromId->hex(), example.hex) << "the pure-identity URI picks the scheme's size";
}

// The row's name becomes part of the test name, so it must be unique within its table and made of
// letters and digits, without spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(Gs1, WorkedExample, testing::ValuesIn(kExamples),
                         [](const auto& info) { return std::string(info.param.name); });

// Input for encode() and the hex it must give. The parts are filter, company prefix length, key
// and serial, in that order; the prefix length has to be supplied because the digits of a key do
// not show where its prefix ends.
struct PartsExample {
    const char* name;
    Scheme scheme;
    Gs1Parts parts;
    const char* hex;
};

// Short GTINs are padded with zeros on the left to 14 digits before they are split. With prefix
// length 8, 40170725 becomes 00000040170725: indicator 0, prefix 00000401, item 7072, check digit
// 5. The 12- and 13-digit rows share one hex for the same reason, as do the two GRAI rows. An
// empty GLN extension is encoded as 0.
const PartsExample kPartsExamples[] = {
    {"Gtin14", Scheme::Sgtin96, {3, 7, "80614141123458", "6789"}, "3074257BF7194E4000001A85"},
    {"Gtin13Padded", Scheme::Sgtin96, {3, 7, "0614141123452", "6789"}, "3074257BF40C0E4000001A85"},
    {"Gtin12Padded", Scheme::Sgtin96, {3, 7, "614141123452", "6789"}, "3074257BF40C0E4000001A85"},
    {"Gtin8Padded", Scheme::Sgtin96, {1, 8, "40170725", "1"}, "30300000C886E80000000001"},
    {"Sgtin198", Scheme::Sgtin198, {3, 7, "80614141123458", "32a/b"},
     "3674257BF7194E59B2C2BF100000000000000000000000000000"},
    {"Sscc", Scheme::Sscc96, {3, 7, "106141412345678908", ""}, "3174257BF4499602D2000000"},
    {"Gln", Scheme::Sgln96, {3, 7, "0614141123452", "5678"}, "3274257BF46072000000162E"},
    {"GlnWithoutExtension", Scheme::Sgln96, {3, 7, "0614141123452", ""}, "3274257BF460720000000000"},
    {"Grai14", Scheme::Grai96, {3, 7, "00614141123452", "5678"}, "3374257BF40C0E400000162E"},
    {"Grai13", Scheme::Grai96, {3, 7, "0614141123452", "5678"}, "3374257BF40C0E400000162E"},
    {"Giai", Scheme::Giai96, {3, 7, "06141415678", ""}, "3474257BF40000000000162E"},
    {"Giai202", Scheme::Giai202, {3, 7, "061414112345400", ""},
     "3874257BF58B266D1AB460C00000000000000000000000000000"},
};

void PrintTo(const PartsExample& example, std::ostream* out) { *out << example.parts.key; }

class FromParts : public testing::TestWithParam<PartsExample> {};

// Covers encoding alone; a row whose key was padded would not decode to the same text it was given
// as.
TEST_P(FromParts, EncodesTheGs1Key) {
    auto epc = encode(GetParam().scheme, GetParam().parts);
    ASSERT_TRUE(epc) << epc.error().message();
    EXPECT_EQ(epc->hex(), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Gs1, FromParts, testing::ValuesIn(kPartsExamples),
                         [](const auto& info) { return std::string(info.param.name); });

// An input that must fail. The call is wrapped in a function so that encode, encodeUri and
// decodeHex fit one table, and so that it runs inside the test case instead of while the table is
// being built.
struct Refusal {
    const char* name;
    std::function<Result<Epc>()> attempt;
    Errc code;
    // Matched as a substring, so a row can pin the telling part of a message without repeating all
    // of it.
    const char* words;  // part of the message
};

// The defaults, prefix length 7 and filter 3, suit the GTINs built on 0614141, so a row can spoil
// one thing and leave the rest valid.
Gs1Parts sgtinParts(std::string gtin, std::string serial, int prefixLength = 7, int filter = 3) {
    return Gs1Parts{filter, prefixLength, std::move(gtin), std::move(serial)};
}

// Numeric limits are tried one past the largest value: 274877906944 is 2^38, 2199023255552 is 2^41
// and 268435456 is 2^28. The hex rows alter single fields. In 307C the byte 7C is 011 111 00,
// filter 3 and partition 7. In 30603932433087C0 the partition is 0, leaving four bits for the item
// reference; they read 1111, or 15, where one digit reaches only 9. In the sgtin-198 rows the
// serial starts six bits before the end of the eighth byte, so 40 41 reads as a zero character
// followed by "A".
const Refusal kRefusals[] = {
    {"WrongGtinCheckDigit", [] { return encode(Scheme::Sgtin96, sgtinParts("80614141123459", "6789")); },
     Errc::BadCheckDigit, "GTIN \"80614141123459\": the check digit is 8, not 9"},
    {"WrongSsccCheckDigit", [] { return encode(Scheme::Sscc96, {3, 7, "106141412345678901", ""}); },
     Errc::BadCheckDigit, "check digit is 8"},
    {"WrongGlnCheckDigit", [] { return encode(Scheme::Sgln96, {3, 7, "0614141123453", "1"}); },
     Errc::BadCheckDigit, "check digit is 2"},
    {"WrongGraiCheckDigit", [] { return encode(Scheme::Grai96, {3, 7, "00614141123453", "1"}); },
     Errc::BadCheckDigit, "check digit is 2"},
    {"GtinOfElevenDigits", [] { return encode(Scheme::Sgtin96, sgtinParts("06141411234", "1")); },
     Errc::OutOfRange, "8, 12, 13 or 14 digits"},
    {"GtinWithALetter", [] { return encode(Scheme::Sgtin96, sgtinParts("8061414112345X", "1")); },
     Errc::BadCharacter, "digits only"},
    {"SerialWithLeadingZero", [] { return encode(Scheme::Sgtin96, sgtinParts("80614141123458", "0123")); },
     Errc::OutOfRange, "sgtin-96 carries a serial of digits without leading zeros, at most 274877906943; "
                       "sgtin-198 carries it"},
    {"SerialAbove38Bits", [] { return encode(Scheme::Sgtin96, sgtinParts("80614141123458", "274877906944")); },
     Errc::OutOfRange, "sgtin-198 carries it"},
    {"AlphanumericSerialIn96", [] { return encode(Scheme::Sgtin96, sgtinParts("80614141123458", "A1")); },
     Errc::BadCharacter, "sgtin-198 carries it"},
    {"SerialNeitherCarries", [] { return encode(Scheme::Sgtin96, sgtinParts("80614141123458", "a#b")); },
     Errc::BadCharacter, "nor does sgtin-198: character \"#\" at position 2 is outside the GS1 characters"},
    {"EmptySerial", [] { return encode(Scheme::Sgtin96, sgtinParts("80614141123458", "")); }, Errc::BadCharacter,
     "sgtin-198 carries a serial of 1 to 20 characters"},
    {"Serial198TooLong", [] { return encode(Scheme::Sgtin198, sgtinParts("80614141123458", std::string(21, 'A'))); },
     Errc::OutOfRange, "1 to 20 characters"},
    {"Serial198BadCharacter", [] { return encode(Scheme::Sgtin198, sgtinParts("80614141123458", "ab c")); },
     Errc::BadCharacter, "character \" \" at position 3"},
    {"GraiSerialLeadingZero", [] { return encode(Scheme::Grai96, {3, 7, "00614141123452", "01"}); },
     Errc::OutOfRange, "grai-170 carries it"},
    {"GlnExtensionTooLarge", [] { return encode(Scheme::Sgln96, {3, 7, "0614141123452", "2199023255552"}); },
     Errc::OutOfRange, "at most 2199023255551; sgln-195 carries it"},
    {"GiaiAlphanumericIn96", [] { return encode(Scheme::Giai96, {3, 7, "0614141ABC", ""}); }, Errc::BadCharacter,
     "giai-202 carries it"},
    {"Giai202TooLongForItsPrefix", [] { return encode(Scheme::Giai202, {3, 12, "061414100000" + std::string(19, 'A'), ""}); },
     Errc::OutOfRange, "1 to 18 characters"},
    {"PrefixLengthFive", [] { return encode(Scheme::Sgtin96, sgtinParts("80614141123458", "1", 5)); },
     Errc::BadPrefixLength, "6 to 12 digits"},
    {"PrefixLengthThirteen", [] { return encode(Scheme::Sgtin96, sgtinParts("80614141123458", "1", 13)); },
     Errc::BadPrefixLength, "6 to 12 digits"},
    {"FilterEight", [] { return encode(Scheme::Sgtin96, sgtinParts("80614141123458", "1", 7, 8)); },
     Errc::OutOfRange, "a filter is 0 to 7"},
    {"GraiNotStartingWithZero", [] { return encode(Scheme::Grai96, {3, 7, "10614141123459", "1"}); },
     Errc::BadSyntax, "first digit is 0"},
    {"GidFromParts", [] { return encode(Scheme::Gid96, {0, 7, "1", "1"}); }, Errc::BadSyntax, "urn:epc:id:gid"},
    {"UriNotEpc", [] { return encodeUri("urn:isbn:123"); }, Errc::BadSyntax, "starts urn:epc:tag: or urn:epc:id:"},
    {"UriUnknownScheme", [] { return encodeUri("urn:epc:tag:sgtin-97:3.0614141.812345.1"); }, Errc::BadSyntax,
     "one of sgtin-96, sgtin-198"},
    {"UriMissingPart", [] { return encodeUri("urn:epc:tag:sgtin-96:3.0614141.812345"); }, Errc::BadSyntax,
     "CompanyPrefix.IndicatorItemReference.Serial"},
    {"UriFilterNine", [] { return encodeUri("urn:epc:tag:sgtin-96:9.0614141.812345.1"); }, Errc::OutOfRange,
     "a filter is 0 to 7"},
    {"UriSerialLeadingZero", [] { return encodeUri("urn:epc:tag:sgtin-96:3.0614141.812345.06789"); },
     Errc::OutOfRange, "sgtin-198 carries it"},
    {"UriItemReferenceTooShort", [] { return encodeUri("urn:epc:tag:sgtin-96:3.0614141.81234.1"); },
     Errc::OutOfRange, "6 digits after a company prefix of 7"},
    {"UriPrefixOfFive", [] { return encodeUri("urn:epc:id:sgtin:06141.81234567.1"); }, Errc::BadPrefixLength,
     "6 to 12 digits, this one 5"},
    {"UriBrokenEscape", [] { return encodeUri("urn:epc:tag:sgtin-198:3.0614141.812345.a%2"); }, Errc::BadSyntax,
     "two hex digits"},
    {"UriEscapeOutsideTheSet", [] { return encodeUri("urn:epc:tag:sgtin-198:3.0614141.812345.a%23"); },
     Errc::BadCharacter, "\"#\""},
    {"UriGidManagerTooLarge", [] { return encodeUri("urn:epc:id:gid:268435456.1.1"); }, Errc::OutOfRange,
     "at most 268435455"},
    {"UnknownHeader", [] { return decodeHex("E2801160600002054C0A7B3E"); }, Errc::NotGs1Epc,
     "EPC E2801160600002054C0A7B3E: not a GS1 EPC: header E2"},
    {"NoBytes", [] { return decodeHex(""); }, Errc::NotGs1Epc, "not a GS1 EPC"},
    {"HexOddDigits", [] { return decodeHex("3074257BF7194E4000001A8"); }, Errc::BadSyntax, "odd number"},
    {"HexNotHex", [] { return decodeHex("30742G"); }, Errc::BadSyntax, "hex digits only"},
    {"ShorterThanItsScheme", [] { return decodeHex("3074257BF7194E4000001A"); }, Errc::BadEncoding,
     "sgtin-96 needs 12 bytes, it has 11"},
    {"PartitionSeven", [] { return decodeHex("307C257BF7194E4000001A85"); }, Errc::BadEncoding,
     "partition 7 is not defined"},
    {"PrefixBeyondItsDigits", [] { return decodeHex("3063FFFFFFFFFC0000000001"); }, Errc::BadEncoding,
     "company prefix 1099511627775 has more than the partition's 12 digits"},
    {"ItemReferenceBeyondItsDigits", [] { return decodeHex("30603932433087C000000000"); }, Errc::BadEncoding,
     "more than the partition's 1 digits"},
    {"SsccReservedBitsSet", [] { return decodeHex("3174257BF4499602D2000001"); }, Errc::BadEncoding,
     "reserved bits are not zero"},
    {"BitsAfterTheEpc", [] { return decodeHex("3074257BF7194E4000001A850001"); }, Errc::BadEncoding,
     "the bits after its 96 are not zero"},
    {"PaddingOfTheLastWordSet", [] { return decodeHex("3674257BF7194E59B2C2BF100000000000000000000000000001"); },
     Errc::BadEncoding, "the bits after its 198 are not zero"},
    {"CharacterAfterTheEnd", [] { return decodeHex("3674257BF7194E40410000000000000000000000000000000000"); },
     Errc::BadEncoding, "a character follows the zero that ends it"},
    {"ControlCharacterInSerial", [] { return decodeHex("3674257BF7194E40800000000000000000000000000000000000"); },
     Errc::BadEncoding, "character 0x01 at position 1 is outside the GS1 character set"},
    {"EmptySerialInBits", [] { return decodeHex("3674257BF7194E40000000000000000000000000000000000000"); },
     Errc::BadEncoding, "serial: empty"},
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.words; }

class Refused : public testing::TestWithParam<Refusal> {};

// Checks the error code and the wording, then that asking a failed result for its value throws
// instead of handing out an empty EPC.
TEST_P(Refused, SaysWhyAndProducesNothing) {
    const Refusal& refusal = GetParam();
    auto result = refusal.attempt();
    // The streamed text is evaluated only when the assertion fails, which is when a value exists
    // to print. Stopping here also keeps error() from being asked of a success.
    ASSERT_FALSE(result) << "accepted: " << result->hex();
    EXPECT_EQ(result.error().code, refusal.code) << result.error().message();
    EXPECT_NE(result.error().message().find(refusal.words), std::string::npos) << result.error().message();
    EXPECT_THROW((void)result.value(), BadResultAccess);
}

INSTANTIATE_TEST_SUITE_P(Gs1, Refused, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Extra zero bytes are accepted and dropped from the result, in contrast to the refusal rows where
// a set bit follows the EPC.
TEST(Decode, ReadsAnEpcBankLongerThanItsSchemeWhenTheRestIsZero) {
    // A tag whose PC length says 8 words with a 96-bit SGTIN in the first 6.
    auto epc = decodeHex("3074257BF7194E4000001A8500000000");
    ASSERT_TRUE(epc) << epc.error().message();
    EXPECT_EQ(epc->hex(), "3074257BF7194E4000001A85");
    // A 198-bit EPC given in its 25 bytes (no padding of the last word).
    auto shortForm = decodeHex("3674257BF7194E59B2C2BF1000000000000000000000000000");
    ASSERT_TRUE(shortForm) << shortForm.error().message();
    // 25 bytes are 200 bits, enough for the 198 of the scheme; the stored form is still filled up
    // to whole 16-bit words, which makes 26 bytes.
    EXPECT_EQ(shortForm->bytes.size(), 26u);
    // Spaces between bytes and lowercase digits are accepted on input.
    EXPECT_EQ(decodeHex("30 74 25 7b f7 19 4e 40 00 00 1a 85")->tagUri(),
              "urn:epc:tag:sgtin-96:3.0614141.812345.6789");
}

// A default-constructed Epc has had no decoder or encoder check its fields, so the form functions
// must cope with missing digits. One scheme stands for each kind of key, and the results are
// discarded since only the absence of an exception is tested.
TEST(Epc, FilledInByHandGivesItsFormsWithoutThrowing) {
    for (Scheme scheme : {Scheme::Sgtin96, Scheme::Sscc96, Scheme::Sgln195, Scheme::Grai96, Scheme::Giai202,
                          Scheme::Gid96}) {
        Epc empty;
        empty.scheme = scheme;
        EXPECT_NO_THROW({
            (void)empty.keyFields();
            (void)empty.tagUri();
            (void)empty.elementString();
            (void)empty.digitalLinkUri();
        }) << schemeName(scheme);
    }
}

// Weights 3 and 1 alternate from the right, starting with 3. For 4017072 that is 6 + 7 + 0 + 7 + 3
// + 0 + 12 = 35, and 5 more reaches the next multiple of ten. The inputs of 7, 12, 13 and 17
// digits show that counting starts at the right end, whatever the length. An empty text sums to 0
// and gives '0', not 10.
TEST(CheckDigit, FollowsTheGs1Weights) {
    EXPECT_EQ(checkDigit("8061414112345"), '8');
    EXPECT_EQ(checkDigit("10614141234567890"), '8');
    EXPECT_EQ(checkDigit("061414112345"), '2');
    EXPECT_EQ(checkDigit("4017072"), '5');
    EXPECT_EQ(checkDigit(""), '0');
}

// Every scheme with a GS1 key, every partition, values from the smallest to
// the largest each field carries: encoded from parts, decoded, the parts
// come back, and the tag URI encodes to the same bytes.
TEST(RoundTrip, EveryPartitionOfEverySchemeGivesItsPartsBack) {
    // The fixed seed repeats the same values on each run, and taking remainders avoids the
    // standard distributions, whose results differ between libraries. The lambdas share this one
    // generator, so adding or moving a draw changes the values that come after it.
    std::mt19937_64 random(25);
    auto digits = [&](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
        return text;
    };
    // Uses the library's own checkDigit, so a wrong weight would go unnoticed in this test; the
    // fixed values in the CheckDigit test guard against that.
    auto withCheck = [](std::string body) { return body + checkDigit(body); };
    // The characters an alphanumeric serial may hold; space and "#" are absent, as the refusal
    // rows expect. It includes "%" and "/", which are escaped in a URI, so the step through the
    // tag URI also exercises escaping and unescaping.
    const std::string gs1Characters = "!\"%&'()*+,-./0123456789:;<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    auto characters = [&](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += gs1Characters[random() % gs1Characters.size()];
        return text;
    };
    // Round 0 gives 0, round 1 the largest value that fits, and later rounds something in between,
    // both ends included. For 38 bits the largest is 274877906943. The width must stay below 64,
    // or the shift is undefined; the widest used here is 62.
    auto integerBelow = [&](int bits, int round) {
        const uint64_t top = (uint64_t{1} << bits) - 1;
        const uint64_t value = round == 0 ? 0 : round == 1 ? top : random() % (top + 1);
        return std::to_string(value);
    };
    for (int prefixLength = 6; prefixLength <= 12; ++prefixLength) {
        for (int round = 0; round < 40; ++round) {
            const int filter = static_cast<int>(random() % 8);
            // Round 1 takes the full 20 characters, which at 7 bits each fill the 140-bit serial
            // field; the other rounds take 1 to 20.
            const int serialChars = round == 1 ? 20 : 1 + static_cast<int>(random() % 20);
            // Prefix and asset reference share 82 bits in giai-96, the 96 less header, filter and
            // partition. A 7-digit prefix uses 24 of them and leaves 58 for the reference; a
            // 12-digit one uses 40 and leaves 42.
            const int giaiBits = 82 - (prefixLength == 12   ? 40
                                       : prefixLength == 11 ? 37
                                       : prefixLength == 10 ? 34
                                       : prefixLength == 9  ? 30
                                       : prefixLength == 8  ? 27
                                       : prefixLength == 7  ? 24
                                                            : 20);
            struct Case {
                Scheme scheme;
                std::string key;
                std::string serial;
                Fields keys;
            };
            const std::string gtin = withCheck(digits(13));
            const std::string sscc = withCheck(digits(17));
            const std::string gln = withCheck(digits(12));
            // The leading zero is required: a 14-digit GRAI that starts with another digit is
            // refused.
            const std::string grai = withCheck("0" + digits(12));
            // Serves sgtin-96 and grai-96 alike, since both have a 38-bit serial. The text has no
            // leading zeros, which these schemes would refuse.
            const std::string serial96 = integerBelow(38, round);
            const std::string serial198 = characters(serialChars);
            const std::string extension96 = integerBelow(41, round);
            const std::string graiSerial = characters(round == 1 ? 16 : 1 + static_cast<int>(random() % 16));
            // The prefix may begin with zeros because its length is given separately, whereas the
            // reference is a plain number and comes back as the same text.
            const std::string giai96 = digits(prefixLength) + integerBelow(giaiBits, round);
            // The reference may have 30 characters less the prefix length, so 18 after a 12-digit
            // prefix and 24 after a 6-digit one; round 1 uses the full length.
            const std::string giai202 =
                digits(prefixLength) + characters(round == 1 ? 30 - prefixLength : 1 + static_cast<int>(random() % (30 - prefixLength)));
            const Case schemeCases[] = {
                {Scheme::Sgtin96, gtin, serial96, {{"gtin", gtin}, {"serial", serial96}}},
                {Scheme::Sgtin198, gtin, serial198, {{"gtin", gtin}, {"serial", serial198}}},
                {Scheme::Sscc96, sscc, "", {{"sscc", sscc}}},
                {Scheme::Sgln96, gln, extension96, {{"gln", gln}, {"extension", extension96}}},
                {Scheme::Sgln195, gln, serial198, {{"gln", gln}, {"extension", serial198}}},
                {Scheme::Grai96, grai, serial96, {{"grai", grai}, {"serial", serial96}}},
                {Scheme::Grai170, grai, graiSerial, {{"grai", grai}, {"serial", graiSerial}}},
                {Scheme::Giai96, giai96, "", {{"giai", giai96}}},
                {Scheme::Giai202, giai202, "", {{"giai", giai202}}},
            };
            for (const Case& c : schemeCases) {
                // Adds the scheme, prefix length, key and serial to a failure message, as the line
                // number alone would not tell which of the many passes through this loop failed.
                SCOPED_TRACE(std::string(schemeName(c.scheme)) + " prefix " + std::to_string(prefixLength) +
                             " key " + c.key + " serial " + c.serial);
                auto encoded = encode(c.scheme, Gs1Parts{filter, prefixLength, c.key, c.serial});
                ASSERT_TRUE(encoded) << encoded.error().message();
                // The size in bits is rounded up to whole 16-bit words: 96 gives 12 bytes, 170
                // gives 22, and 195, 198 and 202 give 26.
                ASSERT_EQ(encoded->bytes.size(), static_cast<std::size_t>((schemeBits(c.scheme) + 15) / 16 * 2));
                auto decoded = decode(encoded->bytes);
                ASSERT_TRUE(decoded) << decoded.error().message();
                EXPECT_EQ(decoded->scheme, c.scheme);
                EXPECT_EQ(decoded->filter, filter);
                // The prefix is stored as a number, so its leading zeros have to be restored from
                // the partition; 0614141 must not come back as 614141.
                EXPECT_EQ(decoded->companyPrefix.size(), static_cast<std::size_t>(prefixLength));
                EXPECT_EQ(decoded->keyFields(), c.keys);
                // The tag URI names the scheme and carries the filter, so it needs no further
                // argument to reproduce the same bytes, even for a long scheme with a serial that
                // is all digits.
                auto again = encodeUri(decoded->tagUri());
                ASSERT_TRUE(again) << decoded->tagUri() << ": " << again.error().message();
                EXPECT_EQ(again->bytes, encoded->bytes) << decoded->tagUri();
            }
        }
    }
    // GID has no partition: its three fields at their edges and between.
    for (int round = 0; round < 40; ++round) {
        // The field widths are 28, 24 and 36 bits, so round 1 builds
        // 268435455.16777215.68719476735. GID takes this path because encode() refuses to build it
        // from parts.
        const std::string uri = "urn:epc:id:gid:" + integerBelow(28, round) + "." + integerBelow(24, round) + "." +
                                integerBelow(36, round);
        auto encoded = encodeUri(uri);
        ASSERT_TRUE(encoded) << uri << ": " << encoded.error().message();
        auto decoded = decode(encoded->bytes);
        ASSERT_TRUE(decoded) << decoded.error().message();
        // Comparing text works because the numbers were written without leading zeros, the form in
        // which the decoder returns them.
        EXPECT_EQ(decoded->pureIdentityUri(), uri);
    }
}

}  // namespace
