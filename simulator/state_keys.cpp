// Each state key is a row: where its value lives (a Field of some type) and
// how that type is written (a Notation of the same type). get shows the
// field in the notation; set reads the notation and stores the field only
// when the whole text is valid.
#include "simulator/state_keys.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "simulator/numbers.h"
#include "simulator/wire.h"

namespace tavoro::sim {

namespace {

// The two directions of one text form. read has to do all the checking, range included, because
// key() stores whatever value it returns.
template <typename T>
struct Notation {
    std::function<std::string(const T&)> show;
    std::function<std::optional<T>(const std::string&)> read;  // nullopt: malformed
};

// Access to one value in whichever ReaderState is passed in. It holds no reader data itself, so
// the same Field serves any number of states.
template <typename T>
struct Field {
    std::function<T(const ReaderState&)> get;
    std::function<void(ReaderState&, const T&)> put;  // empty: read-only
};

// ---- Notations --------------------------------------------------------------

template <typename T>
Notation<T> number(int64_t min = std::numeric_limits<T>::min(), int64_t max = std::numeric_limits<T>::max()) {
    // to_string promotes small types to int, so a uint8_t of 65 shows as "65" and not as the
    // letter A.
    return {[](const T& value) { return std::to_string(value); },
            [min, max](const std::string& text) -> std::optional<T> {
                // The text is parsed as 64 bits and checked against the bounds before it is
                // narrowed. For a uint8_t, 256 is therefore refused instead of wrapping to 0.
                // Bounds given by a caller must themselves fit in T.
                const std::optional<int64_t> n = parseInteger(text, min, max, NumberBase::DecimalOrHex);
                if (!n) return std::nullopt;
                return T(*n);
            }};
}

// A 32-bit identifier: read like any number, shown as 0x and eight digits.
Notation<uint32_t> identifier() {
    Notation<uint32_t> notation = number<uint32_t>();
    notation.show = [](const uint32_t& value) {
        // "0x", eight digits and the terminator take 11 characters. A value of 0x1A2B shows as
        // "0x00001A2B".
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", value);
        return std::string(text);
    };
    return notation;
}

Notation<double> real(double min, double max) {
    return {[](const double& value) {
                std::ostringstream out;
                // Default stream formatting keeps six significant digits, so 1000000 shows as
                // "1e+06", which read accepts again, and 1234.567 shows as "1234.57".
                out << value;
                return out.str();
            },
            [min, max](const std::string& text) -> std::optional<double> {
                char* end = nullptr;
                const double value = std::strtod(text.c_str(), &end);
                // strtod stops at the first character it can't use, so anything left over means
                // malformed text. Empty text needs its own test, because there the end pointer
                // already sits on the terminator. Writing !(value >= min) instead of value < min
                // also refuses NaN, for which every ordering comparison is false.
                if (text.empty() || *end != '\0' || !(value >= min) || value > max) return std::nullopt;
                return value;
            }};
}

// Empty text gives no parts at all, not one empty part. listOf depends on this: it is how
// "hopping", whose minimum count is 0, can be set to an empty list.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// Three bytes in decimal: "2.10.5".
Notation<std::array<uint8_t, 3>> version() {
    return {[](const std::array<uint8_t, 3>& v) {
                return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
            },
            [](const std::string& text) -> std::optional<std::array<uint8_t, 3>> {
                const std::vector<std::string> parts = split(text, '.');
                // The count is checked first, since the loop below indexes three parts without
                // looking.
                if (parts.size() != 3) return std::nullopt;
                std::array<uint8_t, 3> v{};
                for (size_t i = 0; i < 3; ++i) {
                    // The 0 to 255 range makes the narrowing to a byte exact, so "2.10.5" becomes
                    // the bytes 2, 10 and 5, while "2.256.5" is refused as a whole.
                    const std::optional<int64_t> n = parseInteger(parts[i], 0, 255);
                    if (!n) return std::nullopt;
                    v[i] = uint8_t(*n);
                }
                return v;
            }};
}

// Hex bytes, shown "0A 00 00 05", read with or without the spaces.
Notation<Bytes> hexBytes(size_t maxCount) {
    return {[](const Bytes& bytes) { return toHex(bytes); },
            [maxCount](const std::string& text) -> std::optional<Bytes> {
                std::optional<Bytes> bytes = parseHex(text);
                // The limit counts decoded bytes, not characters of text.
                if (!bytes || bytes->size() > maxCount) return std::nullopt;
                return bytes;
            }};
}

template <size_t N>
Notation<std::array<uint8_t, N>> hexArray() {
    return {[](const std::array<uint8_t, N>& bytes) { return toHex(bytes.data(), N); },
            [](const std::string& text) -> std::optional<std::array<uint8_t, N>> {
                const std::optional<Bytes> bytes = parseHex(text);
                // The exact size has to be settled before the copy, which would otherwise run past
                // the fixed array or leave its tail at zero.
                if (!bytes || bytes->size() != N) return std::nullopt;
                std::array<uint8_t, N> array{};
                std::copy(bytes->begin(), bytes->end(), array.begin());
                return array;
            }};
}

// As an upper limit this switches the check off, since no size can exceed it.
constexpr size_t kAnyCount = std::numeric_limits<size_t>::max();

// Comma-separated items, minCount..maxCount of them.
template <typename T>
Notation<std::vector<T>> listOf(Notation<T> item, size_t minCount, size_t maxCount) {
    return {[item](const std::vector<T>& items) {
                std::string text;
                // The comma goes before each item but the first, so 1, 2, 3 shows as "1,2,3" and
                // an empty list as empty text.
                for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + item.show(items[i]);
                return text;
            },
            [item, minCount, maxCount](const std::string& text) -> std::optional<std::vector<T>> {
                std::vector<T> items;
                for (const std::string& part : split(text, ',')) {
                    const std::optional<T> value = item.read(part);
                    // One bad item refuses the whole list; the items read so far are dropped with
                    // the local vector.
                    if (!value) return std::nullopt;
                    items.push_back(*value);
                }
                if (items.size() < minCount || items.size() > maxCount) return std::nullopt;
                return items;
            }};
}

// `word` stands for the value `meaning`; any other text is read by `otherwise`.
template <typename T>
Notation<T> orWord(const char* word, T meaning, Notation<T> otherwise) {
    // The word takes precedence in both directions. With "tag" standing for an empty antenna list,
    // an empty list shows as "tag" and "tag" reads back as an empty list, though the inner
    // notation demands at least one item. The lambdas keep only the pointer `word`, so it must
    // outlive them, as a string literal does.
    return {[=](const T& value) { return value == meaning ? std::string(word) : otherwise.show(value); },
            [=](const std::string& text) -> std::optional<T> {
                if (text == word) return meaning;
                return otherwise.read(text);
            }};
}

// `word` stands for no value at all; a value is written in `notation`.
template <typename T>
Notation<std::optional<T>> orNothing(const char* word, Notation<T> notation) {
    return {[=](const std::optional<T>& value) { return value ? notation.show(*value) : std::string(word); },
            [=](const std::string& text) -> std::optional<std::optional<T>> {
                // There are two levels of optional here. The outer one says whether the text was
                // valid, the inner one whether there is a value. The word gives a filled outer
                // optional holding an empty inner one, which key() stores; a plain nullopt would
                // mean malformed text and be refused.
                if (text == word) return std::optional<T>();
                std::optional<T> value = notation.read(text);
                if (!value) return std::nullopt;
                return std::optional<T>(std::move(*value));
            }};
}

// ---- Fields -----------------------------------------------------------------

template <typename T, typename Part>
Field<T> member(Part ReaderState::*part, T Part::*field) {
    // Two member pointers are applied in turn: the first picks a struct inside ReaderState, the
    // second a field in that struct. setting() and stream() fix the first step.
    return {[part, field](const ReaderState& s) { return s.*part.*field; },
            [part, field](ReaderState& s, const T& value) { s.*part.*field = value; }};
}

// For values that sit directly in ReaderState, where member() would have one step too many.
template <typename T>
Field<T> state(T ReaderState::*field) {
    return {[field](const ReaderState& s) { return s.*field; },
            [field](ReaderState& s, const T& value) { s.*field = value; }};
}

template <typename T>
Field<T> setting(T ReaderSettings::*field) { return member(&ReaderState::settings, field); }

template <typename T>
Field<T> stream(T StreamSettings::*field) { return member(&ReaderState::stream, field); }

// One element of an array setting.
template <typename T, size_t N>
Field<T> settingAt(std::array<T, N> ReaderSettings::*array, size_t index) {
    // The index is not checked here; makeKeys keeps it below the array's size.
    return {[array, index](const ReaderState& s) { return (s.settings.*array)[index]; },
            [array, index](ReaderState& s, const T& value) { (s.settings.*array)[index] = value; }};
}

// The getter answers the first power value; a set changes both.
const Field<uint16_t> kPower = {
    [](const ReaderState& s) { return uint16_t(s.settings.powerRead / 100); },
    [](ReaderState& s, const uint16_t& power) { s.settings.powerRead = s.settings.powerWrite = uint16_t(power * 100); }};

// The setter takes two elements without checking, so this field must be paired with a list
// notation of exactly two items, as the "dwell" row does.
const Field<std::vector<uint32_t>> kDwell = {
    [](const ReaderState& s) { return std::vector<uint32_t>{s.settings.dwellFirst, s.settings.dwellSecond}; },
    [](ReaderState& s, const std::vector<uint32_t>& values) {
        s.settings.dwellFirst = values[0];
        s.settings.dwellSecond = values[1];
    }};

// No rate: as fast as the link takes.
const Field<std::optional<double>> kStreamRate = {
    [](const ReaderState& s) { return s.stream.flood ? std::nullopt : std::optional<double>(s.stream.reportsPerSecond); },
    [](ReaderState& s, const std::optional<double>& rate) {
        // Choosing flood leaves reportsPerSecond as it was; giving a rate, 0 included, turns flood
        // off again.
        s.stream.flood = !rate;
        if (rate) s.stream.reportsPerSecond = *rate;
    }};

// The flag shows as 0 or 1. The null setter leaves put empty, so key() builds no set and the key
// can be read but not changed.
const Field<uint8_t> kInventoryRunning = {[](const ReaderState& s) { return uint8_t(s.inventoryRunning); }, nullptr};

// ---- The keys ---------------------------------------------------------------

struct StateKey {
    std::function<std::string(const ReaderState&)> get;
    std::function<bool(ReaderState&, const std::string&)> set;  // empty: read-only
};

template <typename T>
StateKey key(Field<T> field, Notation<T> notation) {
    StateKey k;
    // Both lambdas hold their own copies of field and notation, because the parameters are gone
    // once key() returns.
    k.get = [field, notation](const ReaderState& s) { return notation.show(field.get(s)); };
    if (field.put) {
        k.set = [field, notation](ReaderState& s, const std::string& text) {
            const std::optional<T> value = notation.read(text);
            // Nothing is written until the whole text has been read, so a refused value leaves the
            // state untouched.
            if (value) field.put(s, *value);
            return value.has_value();
        };
    }
    return k;
}

std::map<std::string, StateKey> makeKeys() {
    using S = ReaderSettings;
    // The field and the notation of a row must have the same type T, or key() doesn't compile. The
    // notation's limits also protect the setters: power stops at 255, so the stored 255 * 100 =
    // 25500 fits in 16 bits. "stream-extra" nests two words: "tid" stores no value, "none" stores
    // an empty byte string, and other text is read as up to 180 hex bytes.
    std::map<std::string, StateKey> keys = {
        {"hardware-version", key(state(&ReaderState::hardwareVersion), version())},
        {"software-version", key(state(&ReaderState::softwareVersion), version())},
        {"device-id", key(state(&ReaderState::deviceId), identifier())},
        {"temperature", key(state(&ReaderState::temperatureReading), number<uint16_t>())},
        {"power", key(kPower, number<uint16_t>(0, 255))},
        {"hopping", key(setting(&S::hopping), listOf(number<uint32_t>(0, 0xFFFFFF), 0, 255))},
        {"gen2", key(setting(&S::gen2), hexArray<4>())},
        {"cw", key(setting(&S::cw), number<uint8_t>())},
        {"antenna", key(setting(&S::antennas), hexArray<2>())},
        {"region", key(setting(&S::region), number<uint8_t>())},
        {"rf-link", key(setting(&S::rfLink), number<uint8_t>())},
        {"dwell", key(kDwell, listOf(number<uint32_t>(), 2, 2))},
        {"fastid", key(setting(&S::fastId), number<uint8_t>())},
        {"tagfocus", key(setting(&S::tagfocus), number<uint8_t>())},
        {"dual-single", key(setting(&S::dualSingle), number<uint8_t>())},
        {"epc-tid", key(setting(&S::epcTid), number<uint8_t>())},
        {"temperature-protect", key(setting(&S::temperatureProtect), number<uint8_t>())},
        {"work-mode", key(setting(&S::workMode), number<uint8_t>())},
        {"beep", key(setting(&S::beep), number<uint8_t>())},
        {"protocol-type", key(setting(&S::protocolType), number<uint8_t>(0, 2))},
        {"filter", key(setting(&S::filter), hexBytes(kAnyCount))},
        {"ip", key(setting(&S::ownAddress), hexArray<6>())},
        {"dest-ip", key(setting(&S::destAddress), hexArray<6>())},
        {"io-control", key(setting(&S::ioControl), hexArray<3>())},
        {"inventory", key(kInventoryRunning, number<uint8_t>())},
        {"stream-rate", key(kStreamRate, orNothing("flood", real(0, 1e6)))},
        {"stream-burst", key(stream(&StreamSettings::burst), number<uint32_t>(1, 1000))},
        {"stream-rssi-spread", key(stream(&StreamSettings::rssiSpread), number<int>(0, 600))},
        {"stream-antennas",
         key(stream(&StreamSettings::antennas),
             orWord("tag", std::vector<uint8_t>{}, listOf(number<uint8_t>(), 1, kAnyCount)))},
        {"stream-extra",
         key(stream(&StreamSettings::extra), orNothing("tid", orWord("none", Bytes{}, hexBytes(180))))},
        {"stream-malformed-every", key(stream(&StreamSettings::malformedEvery), number<uint32_t>(0, 1000000))},
    };
    const size_t antennas = std::tuple_size<decltype(S::antennaWorkTime)>::value;
    // One key per array element, counted from 0: "antenna-work-time.0", "antenna-work-time.1" and
    // so on. The number follows the array's declared size, so a resized array needs no change
    // here.
    for (size_t antenna = 0; antenna < antennas; ++antenna)
        keys.emplace("antenna-work-time." + std::to_string(antenna),
                     key(settingAt(&S::antennaWorkTime, antenna), number<uint16_t>()));
    return keys;
}

const std::map<std::string, StateKey>& stateKeys() {
    // Built once, on first use, and constant afterwards. Both callers can therefore compare an
    // iterator from one call with end() from another.
    static const std::map<std::string, StateKey> keys = makeKeys();
    return keys;
}

}  // namespace

std::string getStateKey(const ReaderState& state, const std::string& key) {
    const auto it = stateKeys().find(key);
    if (it == stateKeys().end()) return "err unknown key " + key;
    const std::string value = it->second.get(state);
    return value.empty() ? "ok" : "ok " + value;
}

std::string setStateKey(ReaderState& state, const std::string& key, const std::string& value) {
    const auto it = stateKeys().find(key);
    if (it == stateKeys().end()) return "err unknown key " + key;
    // Must be tested before the call below, since calling an empty std::function throws.
    if (!it->second.set) return "err read-only key " + key;
    return it->second.set(state, value) ? "ok" : "err bad value for " + key;
}

}  // namespace tavoro::sim
