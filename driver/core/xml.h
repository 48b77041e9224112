// The little XML the driver exchanges with 1C:Enterprise: it writes the
// settings form and the tag tables, and reads the tables UploadTable takes.
// The reader takes elements, attributes, text, comments, the XML
// declaration and the five predefined and numeric character references; it
// refuses a DOCTYPE (no entity of the document's own is ever expanded),
// CDATA and processing instructions other than the declaration. Text is
// UTF-8 in and out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvalis::driver {

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlElement> children;
    std::string text;  // character data directly inside, concatenated

    const std::string* attribute(std::string_view attributeName) const;
};

struct XmlDocument {
    std::optional<XmlElement> root;  // none when the text is not well-formed
    std::string error;               // why, in English
    std::size_t offset = 0;          // byte offset of the fault
};

// Limits against hostile input: the whole text, the nesting and the number
// of elements.
inline constexpr std::size_t maxXmlBytes = 4 * 1024 * 1024;
inline constexpr std::size_t maxXmlDepth = 32;
inline constexpr std::size_t maxXmlElements = 100000;

XmlDocument parseXml(std::string_view text);

// For attribute values and text: & < > " ' as references, and the other
// characters XML 1.0 cannot carry (control characters but tab, CR and LF)
// dropped.
std::string xmlEscape(std::string_view text);

}  // namespace orvalis::driver
