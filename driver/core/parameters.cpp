/*
 * Checks and stores driver settings that arrive as name and value texts, and writes the XML form
 * that describes them. setParameter compares names exactly and checks a value before assigning it,
 * so a refused value leaves the parameters as they were. Refusals come back as a DriverError in
 * both languages, and nullopt means success. parametersXml repeats the same parameter names as
 * plain strings; nothing but the spelling ties the two functions together, so a change to one
 * needs the same change in the other.
 */
#include "driver/core/parameters.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "driver/core/xml.h"

namespace orvalis::driver {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes of
// UTF-8 text can be where char is signed.
std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Returns a view into the caller's text, which must outlive it; text of blanks only becomes empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Accepts a whole decimal number from low to high, both included, with blanks around it.
std::optional<int> integerIn(std::string_view text, int low, int high) {
    text = trimmed(text);
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "80x". Empty text, a leading '+' and numbers too large for int fail through the error code.
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

DriverError badValue(std::string_view name, std::string_view value, const std::string& english,
                     const std::string& russian) {
    // Shows the value as it was passed, before trimming, and at most its first 64 bytes, to keep
    // the message short.
    const std::string shown(value.substr(0, 64));
    return {ErrorCode::BadParameter,
            std::string(name) + ": \"" + shown + "\" " + english,
            std::string(name) + ": \"" + shown + "\" " + russian};
}

std::string range(int low, int high) { return std::to_string(low) + " .. " + std::to_string(high); }

}  // namespace

// Labels of 1 to 63 letters, digits or hyphens, joined by dots, with no hyphen at either end of a
// label. "rd-1.lan" counts 4, restarts at the dot and ends at 3, so it passes; "a-.b" fails at the
// dot because the character before it is a hyphen. An IPv4 address passes as four labels of
// digits.
bool isHostName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t label = 0;
    char previous = '.';
    for (char c : text) {
        if (c == '.') {
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
            if (c == '-' && label == 0) return false;
            if (++label > 63) return false;
        } else {
            return false;
        }
        previous = c;
    }
    // The last label has no dot after it, so its checks are made here; this also refuses a
    // trailing dot.
    return label > 0 && previous != '-';
}

std::optional<DriverError> setParameter(DriverParameters& parameters, std::string_view name,
                                        std::string_view value) {
    if (name == "Transport") {
        // Case and outer blanks do not matter, so the form's "TCP" and "COM" match the lower-case
        // words below.
        const std::string transport = lower(trimmed(value));
        if (transport == "tcp") {
            parameters.transport = Transport::Tcp;
        } else if (transport == "com") {
            parameters.transport = Transport::Com;
        } else {
            return badValue(name, value, "is neither TCP nor COM", "- не TCP и не COM");
        }
        return std::nullopt;
    }
    if (name == "Host") {
        const std::string_view host = trimmed(value);
        if (!isHostName(host))
            return badValue(name, value, "is not an IPv4 address or a host name",
                            "- не IPv4-адрес и не имя узла");
        parameters.host = std::string(host);
        return std::nullopt;
    }
    if (name == "TcpPort") {
        const auto port = integerIn(value, 1, 65535);
        if (!port) return badValue(name, value, "is not a port number 1 .. 65535", "- не номер порта 1 .. 65535");
        // The range check keeps the number within uint16_t, so the cast loses nothing.
        parameters.tcpPort = static_cast<uint16_t>(*port);
        return std::nullopt;
    }
    if (name == "ComPort") {
        const auto port = integerIn(value, 1, 255);
        if (!port) return badValue(name, value, "is not a COM port number 1 .. 255", "- не номер COM-порта 1 .. 255");
        parameters.comPort = *port;
        return std::nullopt;
    }
    if (name == "Power") {
        // Blank text is a valid value here and clears the stored power. It has to be tested before
        // integerIn, which refuses empty text.
        if (trimmed(value).empty()) {
            parameters.powerDbm.reset();
            return std::nullopt;
        }
        const auto power = integerIn(value, minPowerDbm, maxPowerDbm);
        if (!power)
            return badValue(name, value, "is not a power in dBm " + range(minPowerDbm, maxPowerDbm) + " (or empty)",
                            "- не мощность в дБм " + range(minPowerDbm, maxPowerDbm) + " (или пусто)");
        parameters.powerDbm = *power;
        return std::nullopt;
    }
    if (name == "ReadTimeMs") {
        const auto time = integerIn(value, minReadTimeMs, maxReadTimeMs);
        if (!time)
            return badValue(name, value, "is not a time in ms " + range(minReadTimeMs, maxReadTimeMs),
                            "- не время в мс " + range(minReadTimeMs, maxReadTimeMs));
        parameters.readTimeMs = *time;
        return std::nullopt;
    }
    if (name == "Events") {
        const std::string flag = lower(trimmed(value));
        if (flag == "true" || flag == "1") {
            parameters.events = true;
        } else if (flag == "false" || flag == "0") {
            parameters.events = false;
        } else {
            return badValue(name, value, "is not a boolean (true or false)", "- не булево значение (true или false)");
        }
        return std::nullopt;
    }
    if (name == "CompanyPrefixLength") {
        const auto length = integerIn(value, 6, 12);
        if (!length)
            return badValue(name, value, "is not a company prefix length 6 .. 12",
                            "- не длина префикса компании 6 .. 12");
        parameters.companyPrefixLength = *length;
        return std::nullopt;
    }
    // No name matched. The name is cut like the values in badValue, since it also comes from the
    // caller.
    const std::string shown(name.substr(0, 64));
    return DriverError{ErrorCode::BadParameter, "unknown parameter \"" + shown + "\"",
                       "неизвестный параметр \"" + shown + "\""};
}

// Gives "COM3" for a serial port and "reader:6000" for host and TCP port.
std::string endpointText(const DriverParameters& parameters) {
    if (parameters.transport == Transport::Com) return "COM" + std::to_string(parameters.comPort);
    return parameters.host + ":" + std::to_string(parameters.tcpPort);
}

namespace {

struct Choice {
    const char* value;
    const char* english;
    const char* russian;
};

// name and type go into the XML unescaped, so they must not contain markup characters; the
// captions and the default value are escaped.
struct ParameterForm {
    const char* name;
    const char* english;
    const char* russian;
    const char* type;  // the platform's TypeValue
    const char* defaultValue;
};

void writeParameter(std::string& out, const ParameterForm& form, bool russian,
                    const std::vector<Choice>& choices = {}) {
    out += "      <Parameter Name=\"";
    out += form.name;
    out += "\" Caption=\"" + xmlEscape(russian ? form.russian : form.english);
    out += "\" TypeValue=\"";
    out += form.type;
    out += "\" DefaultValue=\"" + xmlEscape(form.defaultValue) + "\"";
    // Without choices the element closes itself; otherwise it stays open for the ChoiceList and is
    // closed after it.
    if (choices.empty()) {
        out += "/>\n";
        return;
    }
    out += ">\n        <ChoiceList>\n";
    for (const Choice& choice : choices) {
        out += "          <Item Value=\"" + xmlEscape(choice.value) + "\">" +
               xmlEscape(russian ? choice.russian : choice.english) + "</Item>\n";
    }
    out += "        </ChoiceList>\n      </Parameter>\n";
}

}  // namespace

// The language changes only captions and choice labels. Names, types, defaults and choice values
// are the same in both, because setParameter knows a single spelling.
std::string parametersXml(bool russian) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Settings>\n";
    out += std::string("  <Page Caption=\"") + (russian ? "Параметры" : "Parameters") + "\">\n";
    out += std::string("    <Group Caption=\"") + (russian ? "Подключение" : "Connection") + "\">\n";
    writeParameter(out, {"Transport", "Connection", "Подключение", "String", "TCP"}, russian,
                   {{"TCP", "TCP (network)", "TCP (сеть)"}, {"COM", "COM port", "COM-порт"}});
    writeParameter(out, {"Host", "Reader address (IPv4 or host name)", "Адрес считывателя (IPv4 или имя узла)",
                         "String", ""}, russian);
    // The defaults in this form are literal texts, not read from DriverParameters, so they do not
    // follow a change made there.
    writeParameter(out, {"TcpPort", "TCP port", "TCP-порт", "Number", "6000"}, russian);
    writeParameter(out, {"ComPort", "COM port number (1 .. 255)", "Номер COM-порта (1 .. 255)", "Number", "1"},
                   russian);
    out += "    </Group>\n";
    out += std::string("    <Group Caption=\"") + (russian ? "Чтение" : "Reading") + "\">\n";
    writeParameter(out, {"Power", "Output power, dBm (empty: the reader's own)",
                         "Мощность, дБм (пусто: как настроен считыватель)", "Number", ""}, russian);
    writeParameter(out, {"ReadTimeMs", "DownloadTable read time without inventory, ms",
                         "Время чтения ЗагрузитьТаблицу без инвентаризации, мс", "Number", "1000"}, russian);
    writeParameter(out, {"Events", "Live events while connected", "События во время подключения", "Boolean",
                         "false"}, russian);
    // Offers the lengths 6 to 12 that setParameter accepts; the two ranges have to be changed
    // together.
    std::vector<Choice> lengths;
    // Choice stores bare pointers, so the texts must outlive the list. String literals do;
    // temporaries from std::to_string would not.
    static const char* const digits[] = {"6", "7", "8", "9", "10", "11", "12"};
    for (const char* length : digits) lengths.push_back({length, length, length});
    writeParameter(out, {"CompanyPrefixLength", "GS1 company prefix length (SGTIN encoding)",
                         "Длина префикса компании GS1 (кодирование SGTIN)", "Number", "7"}, russian, lengths);
    // Closes the second Group, the Page and the Settings element, which were opened above as plain
    // text; nothing checks that they balance.
    out += "    </Group>\n  </Page>\n</Settings>\n";
    return out;
}

}  // namespace orvalis::driver
