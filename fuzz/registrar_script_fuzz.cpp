// The bridge's registry-script reader (its only platform-free part): %NAME%
// expansion and the key parser, on arbitrary text.
//
// Input bytes become UTF-16 text one character per byte; 0xFF followed by
// two bytes is one character of any value (big-endian).
//
// Invariants asserted:
//  1. Neither function crashes, loops or reads out of bounds, whatever the
//     text (ASan, libFuzzer's timeout).
//  2. Expansion: text without '%' comes back unchanged; any text with every
//     '%' doubled expands to itself; a name not among the replacements is
//     refused.
//  3. The keys of a script that parses (as given and after expansion),
//     written back out as a script of flat, quoted entries, parse to the
//     very same keys: nothing read is lost or altered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "com/registrar_script.h"
#include "fuzz_support.h"

namespace {

namespace r = orvalis::registry;

std::u16string textOf(const uint8_t* data, size_t size) {
    std::u16string text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && i + 2 < size) {
            text.push_back(char16_t(data[i + 1] << 8 | data[i + 2]));
            i += 2;
        } else {
            text.push_back(char16_t(data[i]));
        }
    }
    return text;
}

std::u16string quoted(const std::u16string& s) {
    std::u16string out = u"'";
    for (char16_t c : s) {
        out.push_back(c);
        if (c == u'\'') out.push_back(u'\'');
    }
    out.push_back(u'\'');
    return out;
}

const char16_t* rootName(r::RootKey root) {
    switch (root) {
    case r::RootKey::ClassesRoot: return u"HKCR";
    case r::RootKey::CurrentUser: return u"HKCU";
    case r::RootKey::LocalMachine: return u"HKLM";
    case r::RootKey::Users: return u"HKU";
    case r::RootKey::CurrentConfig: return u"HKCC";
    }
    return u"?";
}

std::u16string flatScript(const std::vector<r::KeyEntry>& keys) {
    std::u16string out;
    for (const r::KeyEntry& key : keys) {
        out += rootName(key.root);
        out += u"\n{\n ";
        if (key.flag == r::KeyFlag::NoRemove) out += u"NoRemove ";
        if (key.flag == r::KeyFlag::ForceRemove) out += u"ForceRemove ";
        out += quoted(key.path);
        if (key.defaultValue) out += u" = s " + quoted(*key.defaultValue);
        out += u"\n {\n";
        for (const r::NamedValue& value : key.values)
            out += u"  val " + quoted(value.name) + u" = s " + quoted(value.data) + u"\n";
        out += u" }\n}\n";
    }
    return out;
}

bool sameKeys(const std::vector<r::KeyEntry>& a, const std::vector<r::KeyEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].root != b[i].root || a[i].path != b[i].path || a[i].flag != b[i].flag ||
            a[i].defaultValue != b[i].defaultValue || a[i].values.size() != b[i].values.size())
            return false;
        for (size_t v = 0; v < a[i].values.size(); ++v)
            if (a[i].values[v].name != b[i].values[v].name || a[i].values[v].data != b[i].values[v].data)
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string text = textOf(data, size);
    const std::vector<r::Replacement> replacements = {
        {u"MODULE", u"C:\\Program Files\\Orvalis\\Orvalis.TagPort.dll"},
        {u"MODULE_RAW", u"C:\\Program Files\\Orvalis\\Orvalis.TagPort.dll"},
        {u"APPID", u"{7F3B9C2E-5A41-4D8E-9B60-1C2D3E4F5A6B}"},
    };

    // 2. expansion
    std::u16string expanded;
    const r::ScriptError expandResult = r::expandReplacements(text, replacements, expanded);
    if (text.find(u'%') == std::u16string::npos) FUZZ_CHECK(expandResult == r::ScriptError::None && expanded == text);
    std::u16string doubled;
    for (char16_t c : text) {
        doubled.push_back(c);
        if (c == u'%') doubled.push_back(u'%');
    }
    std::u16string back;
    FUZZ_CHECK(r::expandReplacements(doubled, replacements, back) == r::ScriptError::None && back == text);
    if (text.find(u'%') == std::u16string::npos && !text.empty())
        FUZZ_CHECK(r::expandReplacements(u"%" + text + u"%", {}, back) == r::ScriptError::UnknownReplacement);

    // 3. parsing, of the text and of its expansion
    const std::u16string* scripts[] = {&text, &expanded};
    for (const std::u16string* script : scripts) {
        if (script == &expanded && expandResult != r::ScriptError::None) continue;
        std::vector<r::KeyEntry> keys;
        if (r::parseRegistryScript(*script, keys) != r::ScriptError::None) continue;
        std::vector<r::KeyEntry> reread;
        FUZZ_CHECK(r::parseRegistryScript(flatScript(keys), reread) == r::ScriptError::None);
        FUZZ_CHECK(sameKeys(keys, reread));
    }
    return 0;
}
