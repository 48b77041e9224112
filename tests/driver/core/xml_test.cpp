/*
 * Tests the XML reader and the escaping that prepares values for it. Parsing gives a document with
 * a root element on success and an error text on failure, and the refusal cases check both. The
 * tests go from a valid document through malformed, too deep and too large input to a value that
 * is escaped and read back.
 */
#include "driver/core/xml.h"

#include <gtest/gtest.h>

namespace {

using orvalis::driver::parseXml;
using orvalis::driver::xmlEscape;

TEST(Xml, ReadsElementsAttributesReferencesAndText) {
    // The text starts with a UTF-8 byte order mark. &#x41; and &#66; are A and B, so the EPC value
    // ends in AB, and &#1071; is the letter Я.
    const auto document = parseXml(
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- 1C -->\n"
        "<Tags a='1'>\n  <Tag EPC=\"E2&amp;&lt;&gt;&quot;&apos;&#x41;&#66;\" Note='Склад'/>text &#1071;"
        "<Tag><!-- inner --></Tag ></Tags>\n");
    ASSERT_TRUE(document.root) << document.error;
    EXPECT_EQ(document.root->name, "Tags");
    EXPECT_EQ(*document.root->attribute("a"), "1");
    ASSERT_EQ(document.root->children.size(), 2u);
    EXPECT_EQ(*document.root->children[0].attribute("EPC"), "E2&<>\"'AB");
    EXPECT_EQ(*document.root->children[0].attribute("Note"), "Склад");
    EXPECT_EQ(document.root->attribute("missing"), nullptr);
    EXPECT_NE(document.root->text.find("text Я"), std::string::npos);
}

TEST(Xml, RefusesWhatIsNotWellFormedOrWhatItDoesNotTake) {
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"", "no root element"},
        {"<Tags>", "unterminated element"},
        {"<Tags></Tag>", "an end tag that does not match"},
        {"<Tags a='1' a='2'/>", "an attribute given twice"},
        {"<Tags a=1/>", "a quoted attribute value was expected"},
        {"<Tags a='<'/>", "'<' inside an attribute value"},
        {"<Tags a='&bogus;'/>", "an entity other than the five predefined ones"},
        {"<Tags a='&#0;'/>", "a character reference XML does not allow"},
        {"<Tags a='&#x110000;'/>", "a character reference beyond Unicode"},
        {"<!DOCTYPE x [<!ENTITY e 'boom'>]><x>&e;</x>", "DOCTYPE and CDATA are not taken"},
        {"<x><![CDATA[a]]></x>", "DOCTYPE and CDATA are not taken"},
        {"<x/><y/>", "text after the root element"},
        {"<x a='1'b='2'/>", "space was expected between attributes"},
        {"<x>\x01</x>", "a control character"},
    };
    for (const Case& c : cases) {
        const auto document = parseXml(c.text);
        EXPECT_FALSE(document.root) << c.text;
        EXPECT_EQ(document.error, c.why) << c.text;
    }
}

TEST(Xml, BoundsNestingAndSize) {
    std::string deep;
    // Opens maxXmlDepth + 1 elements, one more than allowed. None is closed, so the depth must be
    // reported before the missing end tags.
    for (std::size_t i = 0; i <= orvalis::driver::maxXmlDepth; ++i) deep += "<a>";
    EXPECT_EQ(parseXml(deep).error, "elements nested too deep");
    // The text is nothing but blanks, yet its size is what must be reported, not the missing root.
    EXPECT_EQ(parseXml(std::string(orvalis::driver::maxXmlBytes + 1, ' ')).error, "the text is larger than 4 MB");
}

TEST(Xml, EscapedTextReadsBackAsItWas) {
    // Standard XML parsing turns raw tabs and line breaks in an attribute into spaces, so they
    // must be escaped to come back unchanged; \x01 has no form in XML 1.0 at all.
    const std::string value = "a&b<c>d\"e'f\tg\nh\ri\x01j Ж";
    const auto document = parseXml("<x v=\"" + xmlEscape(value) + "\"/>");
    ASSERT_TRUE(document.root) << document.error;
    EXPECT_EQ(*document.root->attribute("v"), "a&b<c>d\"e'f\tg\nh\rij Ж") << "control characters dropped";
}

}  // namespace
