// The GS1 side of the tag tables, over the tag data library: the Scheme,
// GTIN and Serial columns of DownloadTable, and the SGTIN-96 EPC that an
// UploadTable row with GTIN and Serial writes.
#pragma once

#include "driver/core/tag_table.h"
#include "driver/core/upload.h"

namespace orvalis::driver {

// Any GS1 EPC gives its scheme; an SGTIN also its GTIN-14 and serial.
Gs1Decoder gs1Decoder();
SgtinEncoder sgtin96Encoder();

}  // namespace orvalis::driver
