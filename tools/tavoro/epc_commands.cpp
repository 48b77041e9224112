// GS1 identifiers in the EPC: decode and encode need no reader; write puts an
// encoded EPC on the chosen tag with the PC length that announces it, read
// shows the tag's EPC decoded.
#include <cstdint>

#include "commands.h"
#include "tagdata/tag_data.h"
#include "tavoro.h"

namespace tavoro::cli {
namespace {

namespace td = tavoro::tagdata;

constexpr uint8_t kEpcBank = 1;
// Word 0 of the EPC bank holds the tag's CRC, word 1 the PC, and the EPC itself starts at word 2.
constexpr uint32_t kPcWord = 1;
// Five bits give lengths from 0 to 31 words. A 96-bit EPC has 6 words, which stands in the PC as 6
// << 11 = 0x3000.
constexpr uint16_t kPcLengthMask = 0xF800;  // the EPC's length in words, PC bits 15..11
constexpr uint16_t kPcToggle = 0x0100;      // set: the EPC is not a GS1 EPC (an ISO application)
constexpr const char* kUsage =
    "epc decode HEX | epc encode|write [SCHEME | URI] [--gtin G --serial S | --sscc S | --gln G "
    "[--extension E] | --grai G --serial S | --giai G] --prefix-length N [--filter 0..7] | epc read";

// Fields that do not apply are left out rather than printed empty: a negative filter means the
// scheme has none, a GID has no company prefix, and the digital link is shown only together with
// an element string. Callers may append further fields, such as the PC, to the returned record.
Record recordOf(const td::Epc& epc) {
    Record record;
    record.text("scheme", std::string(td::schemeName(epc.scheme)));
    if (epc.filter >= 0) record.number("filter", epc.filter);
    if (epc.scheme != td::Scheme::Gid96) record.text("company_prefix", epc.companyPrefix);
    for (const auto& [name, value] : epc.keyFields()) record.text(name, value);
    record.text("uri", epc.pureIdentityUri()).text("tag_uri", epc.tagUri());
    if (!epc.elementString().empty()) {
        record.text("element_string", epc.elementString()).text("digital_link", epc.digitalLinkUri());
    }
    return record.text("epc", epc.hex());
}

// The refusal of the tag data rules, as the person typed or the tag held it.
[[noreturn]] void refuse(const td::Error& error) { throw UsageError(error.message()); }

struct KeyOption {
    const char* option;
    td::Scheme shortScheme;  // chosen when no scheme is named and the value fits it
    td::Scheme longScheme;   // else this one
};

// SSCC has the same scheme in both columns because it has no longer form; a second attempt with it
// simply meets the same refusal. The option texts must match those in keyOptionOf and takesSerial.
const KeyOption kKeyOptions[] = {
    {"--gtin", td::Scheme::Sgtin96, td::Scheme::Sgtin198}, {"--sscc", td::Scheme::Sscc96, td::Scheme::Sscc96},
    {"--gln", td::Scheme::Sgln96, td::Scheme::Sgln195},    {"--grai", td::Scheme::Grai96, td::Scheme::Grai170},
    {"--giai", td::Scheme::Giai96, td::Scheme::Giai202},
};

// The way back from a scheme to its key option, used to check a scheme named by the user. The
// switch has no default, so a compiler that warns about unhandled enumerators can point here when
// a scheme is added.
const char* keyOptionOf(td::Scheme scheme) {
    switch (scheme) {
    case td::Scheme::Sgtin96:
    case td::Scheme::Sgtin198: return "--gtin";
    case td::Scheme::Sscc96: return "--sscc";
    case td::Scheme::Sgln96:
    case td::Scheme::Sgln195: return "--gln";
    case td::Scheme::Grai96:
    case td::Scheme::Grai170: return "--grai";
    case td::Scheme::Giai96:
    case td::Scheme::Giai202: return "--giai";
    case td::Scheme::Gid96: return "";
    }
    return "";
}

bool takesSerial(const char* keyOption) {
    // Converting to std::string compares the characters; == on two const char pointers would
    // compare addresses.
    return std::string(keyOption) == "--gtin" || std::string(keyOption) == "--grai";
}

// The EPC the arguments describe: a URI, or the GS1 key options with the
// scheme named or, when none is, the -96 one unless the value needs the
// longer one.
td::Epc encodedFrom(const Options& options, const Args& args, const char* subcommand) {
    const Gs1Options& gs1 = options.gs1;
    // The first entry is the subcommand itself, so a size of 2 means that one scheme or URI
    // follows it.
    if (args.size() > 2) throw UsageError("usage: tavoro " + std::string(kUsage));
    const std::string named = args.size() == 2 ? args[1] : "";
    // rfind with position 0 can match only at the start, which makes this a prefix test. It is
    // case sensitive.
    if (named.rfind("urn:", 0) == 0) {
        if (!gs1.keyOption.empty() || gs1.serial || gs1.extension || gs1.prefixLength) {
            throw UsageError(std::string("epc ") + subcommand + " URI: the URI holds the whole EPC (only "
                             "--filter 0..7, for a pure-identity URI)");
        }
        auto epc = td::encodeUri(named, gs1.filter.value_or(0));
        // refuse does not return, so the value is taken only from a successful result. The same
        // pattern is used further down.
        if (!epc) refuse(epc.error());
        return std::move(epc).value();
    }
    std::optional<td::Scheme> scheme;
    if (!named.empty()) {
        scheme = td::schemeNamed(named);
        if (!scheme) throw UsageError("epc: unknown scheme \"" + named + "\" (sgtin-96, sgtin-198, sscc-96, "
                                      "sgln-96, sgln-195, grai-96, grai-170, giai-96, giai-202, or a URI)");
        // GID must be turned away before the key comparison: its key option is the empty string,
        // which would equal a missing one and let the command go on without a key.
        if (*scheme == td::Scheme::Gid96)
            throw UsageError("epc: a GID has no GS1 key: give its URI, urn:epc:tag:gid-96:MANAGER.CLASS.SERIAL");
        // This also catches a scheme named without its key, since an empty option differs from
        // "--gtin" and the rest. With sscc-96 and --gtin the message says that sscc-96 is encoded
        // from --sscc.
        if (gs1.keyOption != keyOptionOf(*scheme))
            throw UsageError("epc: " + named + " is encoded from " + keyOptionOf(*scheme));
    }
    if (gs1.keyOption.empty()) throw UsageError("usage: tavoro " + std::string(kUsage));
    // The digits of a key do not show where the company prefix ends, and the EPC stores the two
    // parts separately, so the length has to be given.
    if (!gs1.prefixLength) throw UsageError("epc: --prefix-length N, the digits of the GS1 company prefix (6..12)");
    const bool serialFollows = takesSerial(gs1.keyOption.c_str());
    if (serialFollows && !gs1.serial) throw UsageError("epc: " + gs1.keyOption + " needs --serial");
    if (!serialFollows && gs1.serial) throw UsageError("epc: " + gs1.keyOption + " has no --serial");
    if (gs1.extension && gs1.keyOption != "--gln") throw UsageError("epc: --extension belongs to --gln");

    td::Gs1Parts parts;
    parts.filter = gs1.filter.value_or(0);
    parts.prefixLength = *gs1.prefixLength;
    parts.key = gs1.key;
    // Serial and extension share one field. The checks above let a serial through only for --gtin
    // and --grai and an extension only for --gln, so they cannot both be set; a --gln without
    // extension passes an empty string.
    parts.serial = gs1.serial ? *gs1.serial : gs1.extension.value_or("");
    if (!scheme) {
        // The pointer is set only by a matching row, so a new key option needs its row in
        // kKeyOptions before it can get here.
        const KeyOption* key = nullptr;
        for (const KeyOption& candidate : kKeyOptions) {
            if (gs1.keyOption == candidate.option) key = &candidate;
        }
        auto shortEpc = td::encode(key->shortScheme, parts);
        // Whatever the reason for the short scheme's refusal, the long one is tried next. A serial
        // such as "ABC" does not fit the numeric serial of sgtin-96 and so ends up as sgtin-198. A
        // scheme named by the user gets no such second try.
        if (shortEpc) return std::move(shortEpc).value();
        auto longEpc = td::encode(key->longScheme, parts);
        if (longEpc) return std::move(longEpc).value();
        refuse(shortEpc.error());  // it says what the long scheme refuses as well
    }
    auto epc = td::encode(*scheme, parts);
    if (!epc) refuse(epc.error());
    return std::move(epc).value();
}

// Both write and read start here, the one to keep bits of the old PC, the other to learn the
// length of the EPC.
uint16_t readPc(Session& session, const Selector& s) {
    uint8_t data[4] = {};
    uint32_t length = 0;
    session.require("UHFReadData", UHFReadData(s.passwordBytes(), s.filter.bank, s.filter.startBit, s.filter.bits,
                                               s.filter.dataOrNull(), kEpcBank, kPcWord, 1, data, &length) == 0);
    // Tag words arrive high byte first: the bytes 34 00 become 0x3400.
    return static_cast<uint16_t>(data[0] << 8 | data[1]);
}

void decode(Session& session, const Args& args) {
    expectArgs(args, 2, 2, "epc decode HEX");
    auto epc = td::decodeHex(args[1]);
    if (!epc) refuse(epc.error());
    session.printer().print(recordOf(*epc));
}

void encode(Session& session, const Args& args) {
    session.printer().print(recordOf(encodedFrom(session.options(), args, "encode")));
}

// The PC keeps its other bits (user memory and XPC indicators, attribute
// bits); its length becomes the new EPC's and its toggle says GS1.
void write(Session& session, const Args& args) {
    // The EPC is built and the tag choice checked before connecting, so bad arguments are reported
    // without a reader.
    const td::Epc epc = encodedFrom(session.options(), args, "write");
    requireChosenTag(session.options(), "epc write");
    session.connect();
    const Selector s(session.options());
    const uint16_t words = static_cast<uint16_t>(epc.bytes.size() / 2);
    const uint16_t oldPc = readPc(session, s);
    // Example for a 6-word EPC: an old PC of 0x3500 loses its length and toggle and leaves 0x0400,
    // then 6 << 11 = 0x3000 is added, giving 0x3400. The mask has to clear the old length first,
    // or its bits would mix with the new ones.
    const uint16_t pc = static_cast<uint16_t>((oldPc & ~(kPcLengthMask | kPcToggle)) | (words << 11));
    Bytes data{static_cast<uint8_t>(pc >> 8), static_cast<uint8_t>(pc & 0xFF)};
    // PC and EPC go out in a single write of words + 1 words, 7 for a 96-bit EPC. Split in two, a
    // filter on the old EPC could stop matching after the first write, and a failure between them
    // could leave a length that does not fit the EPC.
    data.insert(data.end(), epc.bytes.begin(), epc.bytes.end());
    session.require("UHFWriteData", UHFWriteData(s.passwordBytes(), s.filter.bank, s.filter.startBit, s.filter.bits,
                                                 s.filter.dataOrNull(), kEpcBank, kPcWord,
                                                 static_cast<uint8_t>(words + 1), data.data()) == 0);
    Record record = recordOf(epc);
    session.printer().print(record.text("pc", toHex(data.data(), 2)).text("write", "done"));
}

// The EPC as the PC announces it, decoded; one that is not a GS1 EPC is shown
// in hex with the reason.
void read(Session& session, const Args& args) {
    expectArgs(args, 1, 1, "epc read");
    session.connect();
    const Selector s(session.options());
    const uint16_t pc = readPc(session, s);
    // The shift drops the other PC bits and leaves the length: 0x3400 >> 11 is 6.
    const uint32_t words = pc >> 11;
    Bytes data(2 * words + 2);
    uint32_t length = 0;
    // A PC with length 0 announces no EPC, so there is nothing to read; length stays 0 and the
    // code below works on empty data.
    if (words > 0) {
        session.require("UHFReadData", UHFReadData(s.passwordBytes(), s.filter.bank, s.filter.startBit,
                                                   s.filter.bits, s.filter.dataOrNull(), kEpcBank, kPcWord + 1,
                                                   words, data.data(), &length) == 0);
    }
    const std::string pcText = toHex(Bytes{static_cast<uint8_t>(pc >> 8), static_cast<uint8_t>(pc & 0xFF)});
    // The toggle is tested before decoding, because the bits of an ISO application could happen to
    // look like a GS1 header. Building an error here sends this case down the same path as a
    // failed decode.
    auto epc = (pc & kPcToggle) ? td::Result<td::Epc>(td::Error{td::Errc::NotGs1Epc, "PC " + pcText,
                                                                 "the toggle bit says the EPC is not a GS1 EPC"})
                                : td::decode(data.data(), length);
    if (epc) {
        session.printer().print(recordOf(*epc).text("pc", pcText));
        return;
    }
    // An EPC that cannot be decoded is a normal answer here, printed with its reason, whereas the
    // decode subcommand refuses such input with a UsageError.
    session.printer().print(
        Record().text("epc", toHex(data.data(), length)).text("pc", pcText).text("gs1", epc.error().message()));
}

void epc(Session& session, const Args& args) {
    // The subcommand stays in args, so the handlers count it as their first entry. With no
    // arguments the empty string matches no subcommand and the usage is shown.
    const std::string sub = args.empty() ? "" : args[0];
    if (sub == "decode") return decode(session, args);
    if (sub == "encode") return encode(session, args);
    if (sub == "write") return write(session, args);
    if (sub == "read") return read(session, args);
    throw UsageError("usage: tavoro " + std::string(kUsage));
}

}  // namespace

// The first true says that the handlers open the link themselves, which lets decode and encode run
// without a reader and obliges write and read to call connect. The second admits the GS1 options
// that encodedFrom works from.
std::vector<Command> epcCommands() {
    return {
        {"epc", "decode HEX | encode|write [SCHEME|URI] --gtin ... | read",
         "GS1 identifiers: decode or encode an EPC, write one to the tag, read the tag's decoded", epc,
         true, true},
    };
}

}  // namespace tavoro::cli
