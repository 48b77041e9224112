// What a driver method reports when it fails: a code the 1C code can test
// and the cause in words, in both languages the driver speaks (GetLastError
// picks one by the locale). Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace orvalis::driver {

// GetLastError's number; never renumber (1C code may compare them).
enum class ErrorCode : int32_t {
    None = 0,
    BadParameter = 1,    // SetParameter: unknown name or a value it cannot take
    ConnectFailed = 2,   // Open, DeviceTest: the reader could not be reached
    UnknownDevice = 3,   // a DeviceID that no Open gave out, or one already closed
    DeviceFailed = 4,    // a reader command failed (the reader's own cause follows)
    BadTable = 5,        // UploadTable: the TableData is not the XML it takes
    RowsFailed = 6,      // UploadTable: at least one row failed (each says why in Result)
    UnknownAction = 7,   // DoAdditionalAction: a name GetAdditionalActions does not list
    NoDevice = 8,        // DoAdditionalAction before any Open
};

struct DriverError {
    ErrorCode code = ErrorCode::None;
    std::string english;
    std::string russian;

    const std::string& text(bool russianLocale) const { return russianLocale ? russian : english; }
};

}  // namespace orvalis::driver
