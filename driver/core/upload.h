// UploadTable's input and result. Rows
//   <Tag EPC="current" NewEPC="new"/>
//   <Tag EPC="current" GTIN="..." Serial="..." [Filter="0"] [CompanyPrefixLength="7"]/>
// each optionally with AccessPassword="8 hex digits", inside one root
// element (<Tags>). A row that cannot be understood fails alone; a text that
// is not such a table fails as a whole.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/core/driver_error.h"

namespace orvalis::driver {

// What writes an SGTIN-96 EPC for a GTIN and serial: false with the reason
// in words (English, Russian) when they cannot be encoded.
struct SgtinRequest {
    std::string gtin;
    std::string serial;
    int filter = 0;
    int companyPrefixLength = 7;
};
using SgtinEncoder =
    std::function<bool(const SgtinRequest&, std::vector<uint8_t>& epc, DriverError& why)>;

struct UploadRow {
    std::vector<std::pair<std::string, std::string>> attributes;  // as given, echoed in Result
    std::vector<uint8_t> epc;       // the current EPC: selects the tag
    std::vector<uint8_t> newEpc;    // what to write
    std::array<uint8_t, 4> password{};
    std::optional<DriverError> error;  // the row cannot be written, and why
};

struct UploadTable {
    std::vector<UploadRow> rows;
    std::optional<DriverError> error;  // the text as a whole is refused
};

// A new EPC is 1 to 31 words (the PC's length field), so 2 to 62 bytes.
inline constexpr std::size_t maxEpcBytes = 62;

UploadTable parseUploadTable(std::string_view xml, int defaultCompanyPrefixLength,
                             const SgtinEncoder& encoder);

// The PC that goes with an EPC of `epcBytes` bytes: the length field (the
// top five bits) set to its words, the other bits kept from the tag's PC.
uint16_t pcForEpc(uint16_t currentPc, std::size_t epcBytes);

struct RowOutcome {
    bool ok = false;
    std::string error;  // words, in the caller's language
};

// The rows with Status="ok", or Status="error" and Error="...".
std::string uploadResultXml(const std::vector<UploadRow>& rows, const std::vector<RowOutcome>& outcomes);

}  // namespace orvalis::driver
