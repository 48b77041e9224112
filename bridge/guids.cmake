# The four fixed GUIDs of Orvalis.TagPort and the driver component's dispatch
# interface, chosen once. Every other place (the C++ declarations, the class
# registry script, the IDL of the type library) is generated from these.
set(ORVALIS_CLSID_TAGPORT   "BE88F576-DC1F-40AD-91CB-E589149DCCEE")  # coclass OrvalisTagPort
set(ORVALIS_LIBID_TAGPORT   "451657C0-0B96-4830-9FC0-6F40B6E8A475")  # OrvalisTagPortLib 1.0
set(ORVALIS_IID_TAGPORT     "B3FBAB60-346B-4813-97AF-37ED9DBDEA06")  # IOrvalisTagPort
set(ORVALIS_APPID_TAGPORT   "DD349623-C535-4A08-A7DC-6C6BE5035852")  # AppID
set(ORVALIS_IID_RFID_DRIVER "E8316CA2-44F9-4BF4-AAA2-CD7D2969F417")  # driver component's dispatch interface

# "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" -> "{0xXXXXXXXX, 0xXXXX, 0xXXXX, {0xXX, ...}}"
function(orvalis_guid_initializer text out)
    string(SUBSTRING "${text}" 0 8 d1)
    string(SUBSTRING "${text}" 9 4 d2)
    string(SUBSTRING "${text}" 14 4 d3)
    string(SUBSTRING "${text}" 19 4 d4a)
    string(SUBSTRING "${text}" 24 12 d4b)
    set(bytes "${d4a}${d4b}")
    set(list "")
    foreach(i RANGE 0 14 2)
        string(SUBSTRING "${bytes}" ${i} 2 b)
        list(APPEND list "0x${b}")
    endforeach()
    list(JOIN list ", " joined)
    set(${out} "{0x${d1}, 0x${d2}, 0x${d3}, {${joined}}}" PARENT_SCOPE)
endfunction()
foreach(name CLSID_TAGPORT LIBID_TAGPORT IID_TAGPORT APPID_TAGPORT IID_RFID_DRIVER)
    orvalis_guid_initializer("${ORVALIS_${name}}" ORVALIS_${name}_INIT)
endforeach()
