// Resource identifiers of Orvalis.RfidDriver, shared by the .rc and the code.
#pragma once

#define IDR_RFID_DRIVER_APPID 101
#define IDR_RFID_DRIVER_CLASS 102
