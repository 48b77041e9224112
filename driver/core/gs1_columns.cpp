/*
 * Adapts the tag data library to the callbacks of the tag tables: one lambda decodes EPC bytes
 * into columns, the other encodes a GTIN and serial into EPC bytes.
 */
#include "driver/core/gs1_columns.h"

#include "tagdata/tag_data.h"

namespace orvalis::driver {

namespace tagdata = tavoro::tagdata;

Gs1Decoder gs1Decoder() {
    return [](const std::vector<uint8_t>& epc, Gs1Columns& columns) {
        const auto decoded = tagdata::decode(epc);
        // Returns before `columns` is touched, so the caller's content survives.
        if (!decoded) return false;
        columns = {};
        columns.scheme = std::string(tagdata::schemeName(decoded->scheme));
        for (const auto& [name, value] : decoded->keyFields()) {
            if (name == "gtin") columns.gtin = value;
            // Takes a serial only once a GTIN has been seen, so gtin must come before serial in
            // keyFields(). Schemes without a GTIN leave Serial empty.
            if (name == "serial" && !columns.gtin.empty()) columns.serial = value;
        }
        return true;
    };
}

SgtinEncoder sgtin96Encoder() {
    return [](const SgtinRequest& request, std::vector<uint8_t>& epc, DriverError& why) {
        tagdata::Gs1Parts parts;
        parts.filter = request.filter;
        parts.prefixLength = request.companyPrefixLength;
        parts.key = request.gtin;
        parts.serial = request.serial;
        const auto encoded = tagdata::encode(tagdata::Scheme::Sgtin96, parts);
        if (!encoded) {
            // The library's own message is appended to both language texts.
            const std::string detail = encoded.error().message();
            why = {ErrorCode::BadTable, "GTIN and Serial do not make an SGTIN-96: " + detail,
                   "GTIN и Serial не кодируются в SGTIN-96: " + detail};
            return false;
        }
        epc = encoded->bytes;
        return true;
    };
}

}  // namespace orvalis::driver
