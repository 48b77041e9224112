// The registry-script language of the module's REGISTRY resources: the
// replacements and the parse into key entries, without touching a registry.
#include "com/registrar_script.h"

#include <gtest/gtest.h>

namespace {

using namespace orvalis::registry;

// Expands with a fixed two-entry table, checks the result code and returns the text; the failure
// cases below use only the check. The MODULE value carries a doubled apostrophe because the script
// places it inside a quoted string.
std::u16string expand(std::u16string_view text, ScriptError expected = ScriptError::None) {
    std::u16string expanded;
    const std::vector<Replacement> replacements = {{u"MODULE", u"C:\\It''s\\x.dll"},
                                                   {u"APPID", u"{A}"}};
    EXPECT_EQ(expandReplacements(text, replacements, expanded), expected);
    return expanded;
}

TEST(RegistryScriptReplacements, ExpandOnceAndRefuseTheUnknown) {
    // Three rules in one line: %appid% finds APPID, so case does not matter; %% yields one percent
    // sign; and the doubled apostrophe stays doubled, because undoubling belongs to the parse.
    EXPECT_EQ(expand(u"s '%MODULE%' %appid% 100%%"), u"s 'C:\\It''s\\x.dll' {A} 100%");
    // A replacement's text is not expanded again.
    std::u16string expanded;
    EXPECT_EQ(expandReplacements(u"%A%", {{u"A", u"%B%"}}, expanded), ScriptError::None);
    // A second pass would look up B, which the table lacks, and fail with UnknownReplacement.
    EXPECT_EQ(expanded, u"%B%");
    // The whole name between the percent signs has to match: MODULE_RAW is unknown although it
    // starts with MODULE.
    expand(u"'%MODULE_RAW%'", ScriptError::UnknownReplacement);
    // With no closing percent sign, the missing terminator is reported rather than an unknown
    // name.
    expand(u"'%MODULE'", ScriptError::UnterminatedReplacement);
}

TEST(RegistryScriptParse, TheClassScriptBecomesKeysParentsFirst) {
    const std::u16string_view script = u"HKCR\r\n{\r\n"
                                       u"\tAddIn.Orvalis.TagPort = s 'OrvalisTagPort Class'\r\n"
                                       u"\t{\r\n\t\tCLSID = s '{C}'\r\n\t}\r\n"
                                       u"\tNoRemove CLSID\r\n\t{\r\n"
                                       u"\t\tForceRemove {C} = s 'Name'\r\n\t\t{\r\n"
                                       u"\t\t\tForceRemove Programmable\r\n"
                                       u"\t\t\tInprocServer32 = s 'C:\\It''s\\x.dll'\r\n"
                                       u"\t\t\t{\r\n\t\t\t\tval ThreadingModel = s 'Apartment'\r\n"
                                       u"\t\t\t}\r\n\t\t}\r\n\t}\r\n}\r\n";
    std::vector<KeyEntry> keys;
    ASSERT_EQ(parseRegistryScript(script, keys), ScriptError::None);
    // Entries follow the script depth first, so a key comes before its children. HKCR and its
    // braces add no entry, and neither does the val line.
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_EQ(keys[0].path, u"AddIn.Orvalis.TagPort");
    EXPECT_EQ(keys[0].defaultValue, u"OrvalisTagPort Class");
    // Paths are relative to the root key, with the nested names joined by a backslash.
    EXPECT_EQ(keys[1].path, u"AddIn.Orvalis.TagPort\\CLSID");
    EXPECT_EQ(keys[2].path, u"CLSID");
    EXPECT_EQ(keys[2].flag, KeyFlag::NoRemove);
    // A key without "= s" has no default value at all, which is distinct from an empty one.
    EXPECT_FALSE(keys[2].defaultValue.has_value());
    EXPECT_EQ(keys[3].path, u"CLSID\\{C}");
    EXPECT_EQ(keys[3].flag, KeyFlag::ForceRemove);
    EXPECT_EQ(keys[4].path, u"CLSID\\{C}\\Programmable");
    EXPECT_EQ(keys[4].flag, KeyFlag::ForceRemove);
    EXPECT_EQ(keys[5].path, u"CLSID\\{C}\\InprocServer32");
    // The parse turns the doubled apostrophe of the quoted string into a single one.
    EXPECT_EQ(keys[5].defaultValue, u"C:\\It's\\x.dll");
    // A val line belongs to the key whose block encloses it, here InprocServer32.
    ASSERT_EQ(keys[5].values.size(), 1u);
    EXPECT_EQ(keys[5].values[0].name, u"ThreadingModel");
    EXPECT_EQ(keys[5].values[0].data, u"Apartment");
    for (const KeyEntry& key : keys) EXPECT_EQ(key.root, RootKey::ClassesRoot);
}

TEST(RegistryScriptParse, AnEmptyRootBlockNamesNoKey) {
    std::vector<KeyEntry> keys;
    EXPECT_EQ(parseRegistryScript(u"HKCR\n{\n}\n", keys), ScriptError::None);
    EXPECT_TRUE(keys.empty());
}

// Text that is not the script language stops the parse: nothing else reads it.
TEST(RegistryScriptParse, RefusesWhatIsNotTheScriptLanguage) {
    // One defect per script. A val directly under the root is refused because it has no key to
    // belong to, and a root name must be followed by an opening brace.
    const struct {
        std::u16string_view script;
        ScriptError error;
    } cases[] = {
        {u"HKCR { A = s 'open", ScriptError::UnterminatedString},
        {u"HKXX { }", ScriptError::UnknownRootKey},
        {u"HKCR { A = d '1' }", ScriptError::UnsupportedValueType},
        {u"HKCR { A = s }", ScriptError::UnexpectedToken},
        {u"HKCR { val A = s 'x' }", ScriptError::UnexpectedToken},
        {u"HKCR { A { B", ScriptError::UnexpectedEnd},
        {u"HKCR A", ScriptError::UnexpectedToken},
        {u"{ }", ScriptError::UnexpectedToken},
    };
    for (const auto& c : cases) {
        std::vector<KeyEntry> keys;
        // The message narrows the script one character at a time, which keeps it readable only
        // while these scripts stay ASCII.
        EXPECT_EQ(parseRegistryScript(c.script, keys), c.error)
            << std::string(c.script.begin(), c.script.end());
    }
}

}  // namespace
