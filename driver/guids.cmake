# The driver component's fixed GUIDs, chosen once. The dispatch interface
# the bridge binds it by is the bridge's (bridge/guids.cmake).
include(${PROJECT_SOURCE_DIR}/bridge/guids.cmake)
set(ORVALIS_CLSID_RFID_DRIVER "89BC9968-DF31-4D1B-BD48-ED9F35DB230F")  # coclass of AddIn.Orvalis.RfidDriver_Impl
set(ORVALIS_APPID_RFID_DRIVER "5DB02CEC-067A-4820-94D2-557255A6A027")  # AppID
foreach(name CLSID_RFID_DRIVER APPID_RFID_DRIVER)
    orvalis_guid_initializer("${ORVALIS_${name}}" ORVALIS_${name}_INIT)
endforeach()
