// Resource identifiers of Orvalis.TagPort, shared by the .rc and the code.
#pragma once

#define IDR_ORVALIS_APPID 101
#define IDR_ORVALIS_TAGPORT 106

// The method catalogue: one string per method, "English,Russian", at
// IDS_ORVALIS_METHOD_FIRST + method index.
#define IDS_ORVALIS_METHOD_FIRST 101
#define IDS_ORVALIS_METHOD_LAST 113
