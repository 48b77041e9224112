# The four fixed GUIDs of Orvalis.TagPort and the driver component's dispatch
# interface, chosen once. Every other place (the C++ declarations, the class
# registry script, the IDL of the type library) is generated from these.
set(ORVALIS_CLSID_TAGPORT   "BE88F576-DC1F-40AD-91CB-E589149DCCEE")  # coclass OrvalisTagPort
set(ORVALIS_LIBID_TAGPORT   "451657C0-0B96-4830-9FC0-6F40B6E8A475")  # OrvalisTagPortLib 1.0
set(ORVALIS_IID_TAGPORT     "B3FBAB60-346B-4813-97AF-37ED9DBDEA06")  # IOrvalisTagPort
set(ORVALIS_APPID_TAGPORT   "DD349623-C535-4A08-A7DC-6C6BE5035852")  # AppID
set(ORVALIS_IID_RFID_DRIVER "E8316CA2-44F9-4BF4-AAA2-CD7D2969F417")  # driver component's dispatch interface
