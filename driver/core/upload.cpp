/*
 * Turns UploadTable's XML into rows to write, and the outcomes back into XML. parseUploadTable
 * refuses the text as a whole when it is not XML or holds an element other than Tag; otherwise
 * parseRow checks each row by itself and leaves its first problem in the row's error. Rows and
 * outcomes are paired by position, so the caller must keep them in the same order.
 */
#include "driver/core/upload.h"

#include <charconv>

#include "driver/core/tag_table.h"
#include "driver/core/xml.h"

namespace orvalis::driver {

namespace {

DriverError rowError(const std::string& english, const std::string& russian) {
    return {ErrorCode::BadTable, english, russian};
}

// from_chars takes no leading space or plus sign, and the whole text must be used up: "7x" and ""
// give nothing, and neither does a number outside low .. high.
std::optional<int> smallNumber(const std::string* text, int low, int high) {
    if (!text) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// The PC counts an EPC in 16-bit words, hence the even size.
bool epcBytesOk(const std::vector<uint8_t>& epc) {
    return !epc.empty() && epc.size() % 2 == 0 && epc.size() <= maxEpcBytes;
}

// The checks run in order and the first failure returns. The byte fields may already be filled by
// then, so look at error before using epc or newEpc.
UploadRow parseRow(const XmlElement& element, int defaultCompanyPrefixLength,
                   const SgtinEncoder& encoder) {
    UploadRow row;
    // Copied before the checks, so a refused row can still be echoed in the result.
    row.attributes = element.attributes;
    const std::string* epc = element.attribute("EPC");
    if (!epc || !parseHex(*epc, row.epc) || !epcBytesOk(row.epc)) {
        row.error = rowError("EPC is missing or not an EPC in hex (whole words, up to 62 bytes)",
                             "EPC не задан или не EPC в шестнадцатеричном виде (целые слова, до 62 байт)");
        return row;
    }
    if (const std::string* password = element.attribute("AccessPassword")) {
        std::vector<uint8_t> bytes;
        if (!parseHex(*password, bytes) || bytes.size() != 4) {
            row.error = rowError("AccessPassword is not 8 hex digits",
                                 "AccessPassword - не 8 шестнадцатеричных цифр");
            return row;
        }
        // The size check above guarantees four bytes, which is all the array can hold.
        std::copy(bytes.begin(), bytes.end(), row.password.begin());
    }
    const std::string* newEpc = element.attribute("NewEPC");
    const std::string* gtin = element.attribute("GTIN");
    if (newEpc && gtin) {
        row.error = rowError("NewEPC and GTIN together: give one of them",
                             "NewEPC и GTIN вместе: укажите что-то одно");
        return row;
    }
    if (newEpc) {
        if (!parseHex(*newEpc, row.newEpc) || !epcBytesOk(row.newEpc))
            row.error = rowError("NewEPC is not an EPC in hex (whole words, up to 62 bytes)",
                                 "NewEPC - не EPC в шестнадцатеричном виде (целые слова, до 62 байт)");
        return row;
    }
    if (!gtin) {
        row.error = rowError("neither NewEPC nor GTIN and Serial: nothing to write",
                             "нет ни NewEPC, ни GTIN и Serial: нечего записывать");
        return row;
    }
    const std::string* serial = element.attribute("Serial");
    if (!serial) {
        row.error = rowError("GTIN without Serial", "GTIN без Serial");
        return row;
    }
    SgtinRequest request;
    request.gtin = *gtin;
    request.serial = *serial;
    // The caller's default, unless the row's own CompanyPrefixLength replaces it below.
    request.companyPrefixLength = defaultCompanyPrefixLength;
    if (const std::string* filter = element.attribute("Filter")) {
        const auto value = smallNumber(filter, 0, 7);
        if (!value) {
            row.error = rowError("Filter is not 0 .. 7", "Filter - не 0 .. 7");
            return row;
        }
        request.filter = *value;
    }
    if (const std::string* length = element.attribute("CompanyPrefixLength")) {
        const auto value = smallNumber(length, 6, 12);
        if (!value) {
            row.error = rowError("CompanyPrefixLength is not 6 .. 12", "CompanyPrefixLength - не 6 .. 12");
            return row;
        }
        request.companyPrefixLength = *value;
    }
    DriverError why;
    // An encoder may have written some bytes before it failed, so newEpc is emptied. Whatever code
    // it set, the row reports BadTable; the words stay the encoder's.
    if (!encoder || !encoder(request, row.newEpc, why)) {
        why.code = ErrorCode::BadTable;
        row.error = why;
        row.newEpc.clear();
    }
    return row;
}

}  // namespace

UploadTable parseUploadTable(std::string_view xml, int defaultCompanyPrefixLength,
                             const SgtinEncoder& encoder) {
    UploadTable table;
    const XmlDocument document = parseXml(xml);
    if (!document.root) {
        const std::string where = " (byte " + std::to_string(document.offset) + ")";
        table.error = DriverError{ErrorCode::BadTable, "TableData is not XML: " + document.error + where,
                                  "TableData - не XML: " + document.error + where};
        return table;
    }
    for (const XmlElement& child : document.root->children) {
        if (child.name != "Tag") {
            const std::string name = child.name.substr(0, 64);
            table.error = DriverError{ErrorCode::BadTable,
                                      "TableData holds <" + name + ">: only <Tag> rows are taken",
                                      "TableData содержит <" + name + ">: принимаются только строки <Tag>"};
            // Rows parsed before the foreign element are dropped rather than returned beside a
            // table error.
            table.rows.clear();
            return table;
        }
        // A bad row is kept with its error, so the rows after it hold their positions.
        table.rows.push_back(parseRow(child, defaultCompanyPrefixLength, encoder));
    }
    return table;
}

uint16_t pcForEpc(uint16_t currentPc, std::size_t epcBytes) {
    const uint16_t words = static_cast<uint16_t>(epcBytes / 2);
    // For a tag with PC 0x3400 and a new EPC of 16 bytes, words is 8: 8 << 11 is 0x4000, and the
    // kept bits 0x0400 make it 0x4400. The field holds at most 31, so epcBytes must not exceed
    // maxEpcBytes.
    return static_cast<uint16_t>((words << 11) | (currentPc & 0x07FF));
}

// A row's own parse error is not read here; the caller has to put it into the outcome at the same
// position.
std::string uploadResultXml(const std::vector<UploadRow>& rows, const std::vector<RowOutcome>& outcomes) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tags>\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += "  <Tag";
        for (const auto& [key, value] : rows[i].attributes) {
            // The result's own columns replace any the input carried; a
            // password is never echoed.
            if (key == "Status" || key == "Error" || key == "AccessPassword") continue;
            // The value needs escaping, the name does not: a name that came through the parser
            // cannot hold quotes or markup characters.
            out += " " + key + "=\"" + xmlEscape(value) + "\"";
        }
        const bool ok = i < outcomes.size() && outcomes[i].ok;
        out += ok ? " Status=\"ok\"" : " Status=\"error\"";
        // A row without an outcome counts as failed, with an empty Error.
        if (!ok) out += " Error=\"" + xmlEscape(i < outcomes.size() ? outcomes[i].error : "") + "\"";
        out += "/>\n";
    }
    out += "</Tags>\n";
    return out;
}

}  // namespace orvalis::driver
