# Orvalis.RfidDriver.dll: the COM server around CRfidDriver.
include(guids.cmake)
set(RFID_DRIVER_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(guids.h.in ${RFID_DRIVER_GENERATED}/driver/guids.h @ONLY)
configure_file(resources/appid.rgs.in ${RFID_DRIVER_GENERATED}/resources/appid.rgs @ONLY)
configure_file(resources/rfid_driver.rgs.in ${RFID_DRIVER_GENERATED}/resources/rfid_driver.rgs @ONLY)

set(RFID_DRIVER_RC ${CMAKE_CURRENT_SOURCE_DIR}/resources/OrvalisRfidDriver.rc)
set_source_files_properties(${RFID_DRIVER_RC} PROPERTIES
    OBJECT_DEPENDS "${RFID_DRIVER_GENERATED}/resources/appid.rgs;${RFID_DRIVER_GENERATED}/resources/rfid_driver.rgs"
    INCLUDE_DIRECTORIES "${RFID_DRIVER_GENERATED}/resources;${CMAKE_CURRENT_SOURCE_DIR}/resources")

add_library(OrvalisRfidDriver SHARED
    module.def module.cpp class_factory.cpp rfid_driver.cpp event_window.cpp parameter_array.cpp
    ${RFID_DRIVER_RC})
set_target_properties(OrvalisRfidDriver PROPERTIES OUTPUT_NAME "Orvalis.RfidDriver" PREFIX "")
target_include_directories(OrvalisRfidDriver PRIVATE ${RFID_DRIVER_GENERATED}
    $<TARGET_PROPERTY:orvalis_addin,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(OrvalisRfidDriver PRIVATE ORVALIS_DOWNLOAD_PAGE="${ORVALIS_DOWNLOAD_PAGE}")
target_link_libraries(OrvalisRfidDriver PRIVATE rfid_driver_device orvalis_com user32)
tavoro_version_resource(OrvalisRfidDriver Orvalis.RfidDriver.dll "Orvalis RFID driver component for 1C:Enterprise")
