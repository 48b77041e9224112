// The registry-script language of the module's REGISTRY resources, parsed
// into a list of key entries. No platform calls: the text is only read.
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {guid} = s 'Name'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::registry {

enum class RootKey { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

// NoRemove: left in place by unregistration. ForceRemove: deleted with its
// whole tree before registration writes it.
enum class KeyFlag { None, NoRemove, ForceRemove };

struct NamedValue {
    std::u16string name;
    std::u16string data;
};

struct KeyEntry {
    RootKey root = RootKey::ClassesRoot;
    std::u16string path;  // below the root, the names joined by '\'
    KeyFlag flag = KeyFlag::None;
    std::optional<std::u16string> defaultValue;
    std::vector<NamedValue> values;
};

struct Replacement {
    std::u16string name;  // without the surrounding '%'
    std::u16string text;
};

enum class ScriptError {
    None,
    UnknownReplacement,       // %NAME% not among the replacements
    UnterminatedReplacement,  // '%' without its closing '%'
    UnterminatedString,       // a quoted name or value without its closing quote
    UnknownRootKey,
    UnsupportedValueType,     // only s (string) values
    UnexpectedToken,
    UnexpectedEnd,
};

// %NAME% becomes the replacement's text (names compared ignoring ASCII case),
// %% a single '%'. The result is parsed afterwards, so a quote in a
// replacement text that is meant to stay a quote must come doubled.
ScriptError expandReplacements(std::u16string_view text,
                               const std::vector<Replacement>& replacements,
                               std::u16string& expanded);

// The entries in script order, each key before the keys below it; a root
// block itself adds no entry. On an error `keys` holds what was read before.
ScriptError parseRegistryScript(std::u16string_view text, std::vector<KeyEntry>& keys);

}  // namespace orvalis::registry
