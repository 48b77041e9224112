/*
 * Reads a small subset of XML into a tree of elements and escapes text for writing it. One cursor
 * moves forward through the text while the Parser's methods call each other by grammar, with
 * element recursing for each child. A method that fails stores its reason and returns false, its
 * callers pass that up at once, and run turns it into a document without a root but with the
 * reason and the byte offset. Size, depth and element count are limited, and DOCTYPE, CDATA and
 * processing instructions are refused.
 */
#include "driver/core/xml.h"

#include <cctype>
#include <cstdint>

namespace orvalis::driver {

// Returns a pointer into this element, so it holds until the attributes change or the element goes
// away.
const std::string* XmlElement::attribute(std::string_view attributeName) const {
    for (const auto& [key, value] : attributes)
        if (key == attributeName) return &value;
    return nullptr;
}

namespace {

// Bytes from 0x80 up are let through, so names in UTF-8 pass without being decoded. The parameter
// is unsigned because isalpha is undefined for negative values other than EOF.
bool isNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool isNameChar(unsigned char c) {
    return isNameStart(c) || std::isdigit(c) || c == '-' || c == '.';
}
// The four characters XML counts as space; std::isspace would also take vertical tab and form
// feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Expects a code that allowedCharacter has passed. For U+0416 the two-byte branch gives 0xC0 |
// 0x10 = 0xD0, then 0x80 | 0x16 = 0x96.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Applied to numeric references, which could otherwise bring in NUL, control characters or
// surrogate halves that cannot stand in the text itself.
bool allowedCharacter(uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Serves one run over one text: the cursor and the element count are not reset. It keeps a view,
// so the text must outlive it.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    XmlDocument run() {
        XmlDocument document;
        if (text_.size() > maxXmlBytes) return fail(document, "the text is larger than 4 MB");
        // A UTF-8 byte order mark is skipped, but error offsets still count it.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        if (!skipMisc(true)) return fail(document, error_);
        if (pos_ >= text_.size() || text_[pos_] != '<') return fail(document, "no root element");
        XmlElement root;
        if (!element(root, 1)) return fail(document, error_);
        if (!skipMisc(false)) return fail(document, error_);
        if (pos_ != text_.size()) return fail(document, "text after the root element");
        // Set only after the text behind the root has been checked, so a document with a root
        // means that the whole input was accepted.
        document.root = std::move(root);
        return document;
    }

private:
    XmlDocument& fail(XmlDocument& document, const std::string& why) {
        document.root.reset();
        document.error = why;
        // The place where the cursor stopped, which may lie past the cause: for a missing closing
        // quote it can be the end of the text.
        document.offset = pos_;
        return document;
    }
    bool error(const char* why) {
        error_ = why;
        return false;
    }
    // substr throws when pos_ is beyond the end, so each step of the cursor must keep pos_ <=
    // text_.size().
    bool startsWith(std::string_view what) const { return text_.substr(pos_, what.size()) == what; }
    void skipSpace() {
        while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    }

    // Space, comments and (first of all, once) the XML declaration.
    bool skipMisc(bool prolog) {
        bool first = true;
        for (;;) {
            // The space is required so that "<?xml-stylesheet" is not taken for a declaration.
            // Because first is cleared after this pass, a second declaration, or one after a space
            // or comment, ends in the processing instruction error below.
            if (prolog && first && startsWith("<?xml") && pos_ + 5 < text_.size() &&
                isSpace(text_[pos_ + 5])) {
                const std::size_t end = text_.find("?>", pos_);
                if (end == std::string_view::npos) return error("unterminated XML declaration");
                pos_ = end + 2;
            }
            first = false;
            skipSpace();
            if (startsWith("<!--")) {
                if (!comment()) return false;
                continue;
            }
            if (startsWith("<!")) return error("DOCTYPE and CDATA are not taken");
            if (startsWith("<?")) return error("processing instructions are not taken");
            // Also reached at the end of the text; run decides whether that is acceptable.
            return true;
        }
    }

    bool comment() {
        // The search starts behind the opening "<!--", so in "<!-->" its dashes do not also close
        // the comment.
        const std::size_t end = text_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return error("unterminated comment");
        pos_ = end + 3;
        return true;
    }

    bool name(std::string& out) {
        const std::size_t start = pos_;
        if (pos_ >= text_.size() || !isNameStart(static_cast<unsigned char>(text_[pos_])))
            return error("a name was expected");
        while (pos_ < text_.size() && isNameChar(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        out.assign(text_.substr(start, pos_ - start));
        return true;
    }

    // Text up to the next '<' (content) or quote (attribute value), with the
    // references replaced.
    bool characterData(char stop, std::string& out) {
        // Running out of text returns true, so callers must check for the end themselves. Text is
        // appended to out: the content of an element with children, as in "a<b/>c", collects as
        // "ac".
        while (pos_ < text_.size() && text_[pos_] != stop) {
            const char c = text_[pos_];
            // Content stops at '<' before getting here, so this can happen only inside a quoted
            // value.
            if (c == '<') return error("'<' inside an attribute value");
            if (c == '&') {
                if (!reference(out)) return false;
                continue;
            }
            // Without the cast, bytes of UTF-8 sequences would be negative where char is signed,
            // and would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20 && !isSpace(c)) return error("a control character");
            out += c;
            ++pos_;
        }
        return true;
    }

    bool reference(std::string& out) {
        const std::size_t end = text_.find(';', pos_);
        // The limit keeps a bare '&' from pairing with a distant ';'. "&#x10FFFF;" has its ';' at
        // distance 9 and passes.
        if (end == std::string_view::npos || end - pos_ > 12) return error("a broken character reference");
        const std::string_view body = text_.substr(pos_ + 1, end - pos_ - 1);
        if (body == "lt") out += '<';
        else if (body == "gt") out += '>';
        else if (body == "amp") out += '&';
        else if (body == "quot") out += '"';
        else if (body == "apos") out += '\'';
        else if (body.size() >= 2 && body[0] == '#') {
            uint32_t code = 0;
            const bool hexDigits = body[1] == 'x';
            const std::string_view digits = body.substr(hexDigits ? 2 : 1);
            if (digits.empty()) return error("a broken character reference");
            for (char d : digits) {
                int value;
                if (d >= '0' && d <= '9') value = d - '0';
                else if (hexDigits && d >= 'a' && d <= 'f') value = d - 'a' + 10;
                else if (hexDigits && d >= 'A' && d <= 'F') value = d - 'A' + 10;
                else return error("a broken character reference");
                code = code * (hexDigits ? 16 : 10) + static_cast<uint32_t>(value);
                // Checked after each digit, so code cannot overflow: at most 0x10FFFF * 16 + 15
                // comes up, well within 32 bits.
                if (code > 0x10FFFF) return error("a character reference beyond Unicode");
            }
            if (!allowedCharacter(code)) return error("a character reference XML does not allow");
            appendUtf8(out, code);
        } else {
            return error("an entity other than the five predefined ones");
        }
        // The replacement is already in out and is not scanned again, so "&amp;lt;" yields the
        // text "&lt;".
        pos_ = end + 1;
        return true;
    }

    // Entered with the cursor on '<' and left just behind the element. The depth limit also bounds
    // the recursion, and with it the stack; elements_ counts over the whole document.
    bool element(XmlElement& out, std::size_t depth) {
        if (depth > maxXmlDepth) return error("elements nested too deep");
        if (++elements_ > maxXmlElements) return error("too many elements");
        ++pos_;  // '<'
        if (!name(out.name)) return false;
        for (;;) {
            // Remembered to tell whether any space was skipped: in a="1"b="2" the cursor has not
            // moved when b is reached, and the tag is refused.
            const std::size_t before = pos_;
            skipSpace();
            if (pos_ >= text_.size()) return error("unterminated start tag");
            if (startsWith("/>")) {
                pos_ += 2;
                return true;
            }
            if (text_[pos_] == '>') {
                ++pos_;
                break;
            }
            if (pos_ == before) return error("space was expected between attributes");
            std::string key;
            if (!name(key)) return false;
            skipSpace();
            if (pos_ >= text_.size() || text_[pos_] != '=') return error("'=' was expected");
            ++pos_;
            skipSpace();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\''))
                return error("a quoted attribute value was expected");
            const char quote = text_[pos_++];
            std::string value;
            if (!characterData(quote, value)) return false;
            if (pos_ >= text_.size()) return error("unterminated attribute value");
            ++pos_;
            // Refused because attribute() would find only the first of the two.
            if (out.attribute(key)) return error("an attribute given twice");
            out.attributes.emplace_back(std::move(key), std::move(value));
        }
        // Content up to the matching end tag.
        for (;;) {
            if (!characterData('<', out.text)) return false;
            if (pos_ >= text_.size()) return error("unterminated element");
            if (startsWith("</")) {
                pos_ += 2;
                std::string endName;
                if (!name(endName)) return false;
                if (endName != out.name) return error("an end tag that does not match");
                skipSpace();
                if (pos_ >= text_.size() || text_[pos_] != '>') return error("'>' was expected");
                ++pos_;
                return true;
            }
            if (startsWith("<!--")) {
                if (!comment()) return false;
                continue;
            }
            if (startsWith("<!")) return error("DOCTYPE and CDATA are not taken");
            if (startsWith("<?")) return error("processing instructions are not taken");
            // The child is filled in place. The reference stays valid during the recursion, which
            // adds to the child's own children and not to this vector.
            out.children.emplace_back();
            if (!element(out.children.back(), depth + 1)) return false;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t elements_ = 0;
    std::string error_;
};

}  // namespace

// Names, values and text are copied into the result, so the input may go away afterwards.
XmlDocument parseXml(std::string_view text) { return Parser(text).run(); }

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Written as references because an XML reader turns a literal tab or line break in an
        // attribute value into a space.
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
            // Other control characters are dropped, since XML 1.0 cannot carry them even as
            // references. The cast keeps UTF-8 bytes from being dropped with them.
            if (static_cast<unsigned char>(c) >= 0x20) out += c;
        }
    }
    return out;
}

}  // namespace orvalis::driver
