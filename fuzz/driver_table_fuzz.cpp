// The XML and the parameter values 1C hands the driver: UploadTable's
// TableData and SetParameter's Name and Value, as the platform-free part
// reads them.
//
// Input: the first byte chooses the reader (even: the upload table, odd:
// SetParameter with the name up to the first NUL and the value after it).
// Properties: no crash or undefined behaviour; a row is either refused with
// words in both languages or carries an EPC and a new EPC of whole words
// within the PC's 31; a document that parses reads back the same after
// its attributes are written out again with xmlEscape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/core/parameters.h"
#include "driver/core/upload.h"
#include "driver/core/xml.h"

namespace {

using namespace orvalis::driver;

void check(bool condition) {
    if (!condition) std::abort();
}

std::string writeBack(const XmlElement& element) {
    std::string out = "<" + element.name;
    for (const auto& [key, value] : element.attributes) out += " " + key + "=\"" + xmlEscape(value) + "\"";
    out += ">";
    for (const XmlElement& child : element.children) out += writeBack(child);
    return out + "</" + element.name + ">";
}

bool sameShape(const XmlElement& a, const XmlElement& b) {
    if (a.name != b.name || a.attributes != b.attributes || a.children.size() != b.children.size()) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i)
        if (!sameShape(a.children[i], b.children[i])) return false;
    return true;
}

// Control characters other than tab, CR and LF cannot be written back.
bool writable(const XmlElement& element) {
    for (const auto& attribute : element.attributes)
        for (char c : attribute.second)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    for (const XmlElement& child : element.children)
        if (!writable(child)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 1) {
        const std::size_t split = text.find('\0');
        const std::string_view name = text.substr(0, split);
        const std::string_view value = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
        DriverParameters parameters;
        if (const auto error = setParameter(parameters, name, value)) {
            check(error->code == ErrorCode::BadParameter && !error->english.empty() && !error->russian.empty());
        } else {
            check(parameters.comPort >= 1 && parameters.comPort <= 255);
            check(parameters.readTimeMs >= minReadTimeMs && parameters.readTimeMs <= maxReadTimeMs);
            check(parameters.companyPrefixLength >= 6 && parameters.companyPrefixLength <= 12);
            check(parameters.host.empty() || isHostName(parameters.host));
        }
        return 0;
    }
    const SgtinEncoder encoder = [](const SgtinRequest& request, std::vector<uint8_t>& epc, DriverError& why) {
        check(request.filter >= 0 && request.filter <= 7);
        check(request.companyPrefixLength >= 6 && request.companyPrefixLength <= 12);
        if (request.serial.size() % 2) {
            why = {ErrorCode::BadTable, "odd", "нечет"};
            return false;
        }
        epc.assign(12, 0x30);
        return true;
    };
    const UploadTable table = parseUploadTable(text, 7, encoder);
    if (table.error) {
        check(table.rows.empty() && !table.error->english.empty() && !table.error->russian.empty());
    }
    for (const UploadRow& row : table.rows) {
        if (row.error) {
            check(!row.error->english.empty() && !row.error->russian.empty());
            continue;
        }
        check(!row.epc.empty() && row.epc.size() % 2 == 0 && row.epc.size() <= maxEpcBytes);
        check(!row.newEpc.empty() && row.newEpc.size() % 2 == 0 && row.newEpc.size() <= maxEpcBytes);
        const uint16_t pc = pcForEpc(0xFFFF, row.newEpc.size());
        check((pc >> 11) == row.newEpc.size() / 2 && (pc & 0x07FF) == 0x07FF);
    }
    std::vector<RowOutcome> outcomes(table.rows.size(), RowOutcome{false, "x"});
    const XmlDocument result = parseXml(uploadResultXml(table.rows, outcomes));
    check(result.root.has_value());
    const XmlDocument document = parseXml(text);
    if (document.root && writable(*document.root)) {
        const XmlDocument again = parseXml(writeBack(*document.root));
        check(again.root && sameShape(*document.root, *again.root));
    }
    return 0;
}
