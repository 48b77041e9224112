/*
 * Turns registry-script text into a flat list of key entries in two independent passes.
 * expandReplacements works on the raw text and knows nothing of tokens or quotes;
 * parseRegistryScript then runs Parser, a recursive descent over the tokens that Tokenizer cuts on
 * demand. Parser holds one current token and cannot step back, so its methods depend on which
 * token is current when they are entered and when they return. Entries are appended to the
 * caller's vector as they are read, and the first error travels straight up through the recursion.
 */
#include "com/registrar_script.h"

namespace orvalis::registry {

namespace {

// Folds only A to Z, so a comparison gives the same result under any locale; letters outside ASCII
// must match exactly.
char16_t asciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The text of a quoted token comes without its quotes, so only kind tells a quoted '{' from an
// opening brace.
struct Token {
    enum class Kind { End, Word, Quoted, OpenBrace, CloseBrace, Equals } kind = Kind::End;
    std::u16string text;

    bool isName() const { return kind == Kind::Word || kind == Kind::Quoted; }
    // Keywords are bare words; a quoted name is never one.
    bool isKeyword(std::u16string_view keyword) const {
        return kind == Kind::Word && equalsIgnoringAsciiCase(text, keyword);
    }
};

class Tokenizer {
public:
    explicit Tokenizer(std::u16string_view text) : m_text(text) {}

    // Words run to the next blank; '{', '}' and '=' are tokens only on their
    // own, so "{guid}" is a key name.
    ScriptError next(Token& token) {
        while (m_pos < m_text.size() && isBlank(m_text[m_pos])) ++m_pos;
        // The parser reuses one Token, and readQuoted appends to the text, so the previous token's
        // text must go first.
        token.text.clear();
        if (m_pos == m_text.size()) {
            token.kind = Token::Kind::End;
            return ScriptError::None;
        }
        // A quote opens a string only at the start of a token. In s'text' without a blank it is
        // part of one bare word.
        if (m_text[m_pos] == u'\'') return readQuoted(token);
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && !isBlank(m_text[m_pos])) ++m_pos;
        token.text.assign(m_text.substr(start, m_pos - start));
        if (token.text == u"{") {
            token.kind = Token::Kind::OpenBrace;
        } else if (token.text == u"}") {
            token.kind = Token::Kind::CloseBrace;
        } else if (token.text == u"=") {
            token.kind = Token::Kind::Equals;
        } else {
            token.kind = Token::Kind::Word;
        }
        return ScriptError::None;
    }

private:
    // '' inside the quotes stands for one quote.
    ScriptError readQuoted(Token& token) {
        // Steps over the opening quote. Blanks and line breaks up to the closing quote are kept as
        // text.
        ++m_pos;
        for (;;) {
            if (m_pos == m_text.size()) return ScriptError::UnterminatedString;
            const char16_t c = m_text[m_pos++];
            if (c != u'\'') {
                token.text.push_back(c);
            } else if (m_pos < m_text.size() && m_text[m_pos] == u'\'') {
                // 'it''s' yields it's: the first inner quote sees a second one behind it, adds a
                // single quote and skips both.
                token.text.push_back(u'\'');
                ++m_pos;
            } else {
                token.kind = Token::Kind::Quoted;
                return ScriptError::None;
            }
        }
    }

    // A view, not a copy: the script text must stay alive and unchanged while the parser runs.
    std::u16string_view m_text;
    std::size_t m_pos = 0;
};

std::optional<RootKey> rootKeyNamed(std::u16string_view name) {
    struct Alias {
        std::u16string_view name;
        RootKey root;
    };
    static constexpr Alias aliases[] = {
        {u"HKCR", RootKey::ClassesRoot},   {u"HKEY_CLASSES_ROOT", RootKey::ClassesRoot},
        {u"HKCU", RootKey::CurrentUser},   {u"HKEY_CURRENT_USER", RootKey::CurrentUser},
        {u"HKLM", RootKey::LocalMachine},  {u"HKEY_LOCAL_MACHINE", RootKey::LocalMachine},
        {u"HKU", RootKey::Users},          {u"HKEY_USERS", RootKey::Users},
        {u"HKCC", RootKey::CurrentConfig}, {u"HKEY_CURRENT_CONFIG", RootKey::CurrentConfig},
    };
    for (const Alias& alias : aliases) {
        if (equalsIgnoringAsciiCase(name, alias.name)) return alias.root;
    }
    return std::nullopt;
}

class Parser {
public:
    Parser(std::u16string_view text, std::vector<KeyEntry>& keys)
        : m_tokens(text), m_keys(keys) {}

    // Root blocks may follow one another. The end of the text is accepted only here, between
    // blocks, so an empty script succeeds with no entries.
    ScriptError parse() {
        for (;;) {
            if (ScriptError e = advance(); e != ScriptError::None) return e;
            if (m_token.kind == Token::Kind::End) return ScriptError::None;
            if (!m_token.isName()) return ScriptError::UnexpectedToken;
            const std::optional<RootKey> root = rootKeyNamed(m_token.text);
            if (!root) return ScriptError::UnknownRootKey;
            if (ScriptError e = expect(Token::Kind::OpenBrace); e != ScriptError::None) return e;
            if (ScriptError e = parseKeys(*root, u""); e != ScriptError::None) return e;
        }
    }

private:
    ScriptError advance() { return m_tokens.next(m_token); }

    // Reports a script that stops too early separately from one that has the wrong token in this
    // place.
    ScriptError expect(Token::Kind kind) {
        if (ScriptError e = advance(); e != ScriptError::None) return e;
        if (m_token.kind == kind) return ScriptError::None;
        return m_token.kind == Token::Kind::End ? ScriptError::UnexpectedEnd
                                                : ScriptError::UnexpectedToken;
    }

    // "= s 'text'" after the name; the current token is the '='.
    ScriptError parseStringValue(std::u16string& data) {
        if (ScriptError e = advance(); e != ScriptError::None) return e;
        if (m_token.kind == Token::Kind::End) return ScriptError::UnexpectedEnd;
        if (!m_token.isName()) return ScriptError::UnexpectedToken;
        // The type must be the bare word s; a quoted 's' is refused here as well.
        if (!m_token.isKeyword(u"s")) return ScriptError::UnsupportedValueType;
        if (ScriptError e = advance(); e != ScriptError::None) return e;
        if (m_token.kind == Token::Kind::End) return ScriptError::UnexpectedEnd;
        if (!m_token.isName()) return ScriptError::UnexpectedToken;
        // The data may be a bare word too, and '' gives empty data rather than an error. This
        // token stays current, so the caller has to advance past it.
        data = m_token.text;
        return ScriptError::None;
    }

    // The entries of one block up to its closing brace. `owner` is the index
    // of the key the block belongs to, none for a root block.
    ScriptError parseKeys(RootKey root, std::u16string_view parentPath,
                          std::optional<std::size_t> owner = std::nullopt) {
        // On entry the block's '{' is current; on success its '}' is. The loop below starts each
        // round with the first token of an entry, or the closing brace, already read.
        if (ScriptError e = advance(); e != ScriptError::None) return e;
        for (;;) {
            if (m_token.kind == Token::Kind::CloseBrace) return ScriptError::None;
            if (m_token.kind == Token::Kind::End) return ScriptError::UnexpectedEnd;
            if (!m_token.isName()) return ScriptError::UnexpectedToken;

            // A key that is really called val has to be quoted in the script. A root block has no
            // entry that could hold a value, hence the check for an owner.
            if (m_token.isKeyword(u"val")) {
                if (!owner) return ScriptError::UnexpectedToken;
                if (ScriptError e = parseNamedValue(*owner); e != ScriptError::None) return e;
                if (ScriptError e = advance(); e != ScriptError::None) return e;
                continue;
            }

            KeyEntry entry;
            entry.root = root;
            // Only one flag is read. The name after it is taken as the key name even if it looks
            // like a keyword, so "NoRemove val" makes a key called val.
            if (m_token.isKeyword(u"NoRemove") || m_token.isKeyword(u"ForceRemove")) {
                entry.flag = m_token.isKeyword(u"NoRemove") ? KeyFlag::NoRemove
                                                            : KeyFlag::ForceRemove;
                if (ScriptError e = advance(); e != ScriptError::None) return e;
                if (m_token.kind == Token::Kind::End) return ScriptError::UnexpectedEnd;
                if (!m_token.isName()) return ScriptError::UnexpectedToken;
            }
            // Under the parent CLSID the name {guid} becomes CLSID\{guid}; directly in a root
            // block the name stands alone, without a leading backslash.
            entry.path = parentPath.empty() ? m_token.text
                                            : std::u16string(parentPath) + u'\\' + m_token.text;

            // Reads one token ahead: '=' starts a default value, '{' a nested block, and anything
            // else is left for the next round of the loop.
            if (ScriptError e = advance(); e != ScriptError::None) return e;
            if (m_token.kind == Token::Kind::Equals) {
                std::u16string data;
                if (ScriptError e = parseStringValue(data); e != ScriptError::None) return e;
                // Stays unset when the script has no '=', which keeps "no default value" apart
                // from an empty one.
                entry.defaultValue = std::move(data);
                if (ScriptError e = advance(); e != ScriptError::None) return e;
            }
            // The entry is added before its block is parsed, which puts parents ahead of children.
            // It is remembered by index because the nested call appends to the same vector and may
            // reallocate it.
            const std::size_t index = m_keys.size();
            m_keys.push_back(std::move(entry));
            if (m_token.kind == Token::Kind::OpenBrace) {
                // A copy is needed: the nested call keeps only a view of the path, and a view into
                // m_keys would dangle once the vector grows.
                const std::u16string path = m_keys[index].path;
                if (ScriptError e = parseKeys(root, path, index); e != ScriptError::None) return e;
                // Moves past the nested block's '}', which would otherwise end this block too.
                if (ScriptError e = advance(); e != ScriptError::None) return e;
            }
        }
    }

    // "val Name = s 'text'"; the current token is "val".
    ScriptError parseNamedValue(std::size_t owner) {
        if (ScriptError e = advance(); e != ScriptError::None) return e;
        if (m_token.kind == Token::Kind::End) return ScriptError::UnexpectedEnd;
        if (!m_token.isName()) return ScriptError::UnexpectedToken;
        NamedValue value{m_token.text, {}};
        if (ScriptError e = expect(Token::Kind::Equals); e != ScriptError::None) return e;
        if (ScriptError e = parseStringValue(value.data); e != ScriptError::None) return e;
        // The owner need not be the last entry: a val written after a subkey's block still belongs
        // to the outer key.
        m_keys[owner].values.push_back(std::move(value));
        return ScriptError::None;
    }

    Tokenizer m_tokens;
    Token m_token;
    std::vector<KeyEntry>& m_keys;
};

}  // namespace

// Makes a single pass, so '%' inside an inserted text is not expanded again. `text` must not view
// `expanded`, which is cleared first; after an error `expanded` holds the part done so far.
ScriptError expandReplacements(std::u16string_view text,
                               const std::vector<Replacement>& replacements,
                               std::u16string& expanded) {
    expanded.clear();
    expanded.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t percent = text.find(u'%', pos);
        if (percent == std::u16string_view::npos) {
            expanded.append(text.substr(pos));
            break;
        }
        expanded.append(text.substr(pos, percent - pos));
        // Whatever lies between two percent signs is a name, blanks included: "50% of 20%" looks
        // up " of 20" and fails as unknown. A literal percent sign must be doubled.
        const std::size_t close = text.find(u'%', percent + 1);
        if (close == std::u16string_view::npos) return ScriptError::UnterminatedReplacement;
        // For "%MODULE%" percent is 0 and close is 7, so the name is the 6 characters from index 1
        // and the scan goes on at 8.
        const std::u16string_view name = text.substr(percent + 1, close - percent - 1);
        if (name.empty()) {
            expanded.push_back(u'%');
        } else {
            // With duplicate names the first replacement in the list wins.
            const Replacement* found = nullptr;
            for (const Replacement& r : replacements) {
                if (equalsIgnoringAsciiCase(r.name, name)) {
                    found = &r;
                    break;
                }
            }
            if (!found) return ScriptError::UnknownReplacement;
            expanded.append(found->text);
        }
        pos = close + 1;
    }
    return ScriptError::None;
}

ScriptError parseRegistryScript(std::u16string_view text, std::vector<KeyEntry>& keys) {
    keys.clear();
    return Parser(text, keys).parse();
}

}  // namespace orvalis::registry
